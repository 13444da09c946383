// SPDX-License-Identifier: MIT
// The English interface texts, one for each stored Chinese text. Labels and button
// captions are short enough for their controls at the pages' fixed geometry; the
// messages say what went wrong and what the user can do about it, since an English
// reader has no manual in their language to look the short Chinese texts up in.
#include <array>

#include "TextTable.h"

namespace counter {

namespace {

// Kept in TextId order; the table's size makes a missing entry a compile error.
constexpr std::array<std::u16string_view, kTextCount> kEnglish = {
    u"Banknote Counter Updater",  // TXT_TITLE
    u"Online mode",               // TXT_TAB_ONLINE
    u"Download mode",             // TXT_TAB_DOWNLOAD
    u"Start online mode",         // TXT_START_ONLINE
    u"Exit",                      // TXT_EXIT
    u"Notes:",                    // TXT_NOTE_COUNT
    u"Value:",                    // TXT_DENOMINATION
    u"Total amount:",             // TXT_TOTAL_AMOUNT
    u"pcs",                       // TXT_UNIT_SHEETS
    u"\u00A5",                    // TXT_UNIT_YUAN: the yuan sign, as the counter counts yuan notes
    u"Enter download mode",       // TXT_ENTER_DOWNLOAD
    u"Cancel",                    // TXT_CANCEL
    u"Model:",                    // TXT_MODEL
    u"Serial no.:",               // TXT_SERIAL_NO
    u"Version:",                  // TXT_VERSION
    u"Load file",                 // TXT_LOAD_FILE
    u"Update chip",               // TXT_UPDATE_CHIP
    u"Preset:",                   // TXT_PRESET
    u"Sum:",                      // TXT_CHECKSUM
    // TXT_ERR_NO_TARGET keeps the stored text's two lines.
    u"The counter's chip is not answering.\r\n"
    u"Is the counter powered on and in download mode? Switch it on, or change its "
    u"\"detect rate\", then try again.",
    u"Could not read the chip's information.\r\n"
    u"Check the cable between the bridge and the counter, then try again.",  // TXT_ERR_READ_INFO
    u"The chip is not the model this tool updates.\r\n"
    u"Check that the counter is one with an MG82FE216 chip.",  // TXT_ERR_MODEL
    u"The line rate is too fast for the chip.\r\n"
    u"Check that the counter is in download mode, then try again.",  // TXT_ERR_BAUD
    u"The chip stopped answering during the update.\r\n"
    u"Check the cable and the counter's power, then update again.",  // TXT_ERR_TIMEOUT
    u"Could not erase the chip.\r\n"
    u"Restart the counter in download mode and update again.",  // TXT_ERR_ERASE
    u"Writing the chip failed.\r\n"
    u"Restart the counter in download mode and update again; until then the counter "
    u"may not run.",           // TXT_ERR_PROGRAM
    u"The chip was updated.",  // TXT_SUCCESS
    u"Updating",               // TXT_UPDATING
    u"Stopped: an update is already running. Wait for it to end, then try again.",  // TXT_STOP
    u"MA101 link error.\r\n"
    u"Check that the MA101 bridge is plugged in and that you may use it.",  // TXT_ERR_BRIDGE_LINK
    u"Could not set the MA101 bridge's mode.\r\n"
    u"Unplug the bridge, plug it in again and retry.",  // TXT_ERR_BRIDGE_MODE
};

}  // namespace

std::u16string_view TextOf(TextId id, Language language) {
    if (language == Language::English) {
        return kEnglish[static_cast<std::size_t>(id)];
    }
    // Straight from the store, so a reader never depends on the table having been filled.
    const char16_t* text = LoadScString(kFirstTextResourceId + static_cast<int>(id));
    return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace counter
