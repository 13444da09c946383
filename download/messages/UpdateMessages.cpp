// SPDX-License-Identifier: MIT
// The result codes of the ISP library and the stored texts that say them, and the
// question before a cut image is written.
#include "UpdateMessages.h"

#include <array>

#include "LoadMessages.h"
#include "TextTable.h"
#include "UARTISP.h"
#include "UpdateTexts.h"

namespace counter {
namespace {

// Looks a result code up in a fixed table and returns the stored text in the wanted language with
// its error flag.
struct CodeText {
    std::uint8_t code;
    TextId text;
    bool error;
};

// The size must match the rows: too small does not compile, too large leaves zero-filled rows at
// the end.
constexpr std::array<CodeText, 11> kResults{{
    {UARTISP_OK, TXT_SUCCESS, false},
    {UARTISP_ERR_NO_TARGET, TXT_ERR_NO_TARGET, true},
    {UARTISP_ERR_READ_INFO, TXT_ERR_READ_INFO, true},
    {UARTISP_ERR_MODEL, TXT_ERR_MODEL, true},
    {UARTISP_ERR_BAUD, TXT_ERR_BAUD, true},
    {UARTISP_ERR_TIMEOUT, TXT_ERR_TIMEOUT, true},
    {UARTISP_ERR_ERASE, TXT_ERR_ERASE, true},
    {UARTISP_ERR_PROGRAM, TXT_ERR_PROGRAM, true},
    {UARTISP_ERR_BRIDGE_LINK, TXT_ERR_BRIDGE_LINK, true},
    {UARTISP_ERR_BRIDGE_MODE, TXT_ERR_BRIDGE_MODE, true},
    {UARTISP_ERR_BUSY, TXT_STOP, true},
}};

}  // namespace

// Takes the first row whose code matches, so a second row for the same code would never be
// reached.
std::optional<UpdateMessage> UpdateResultText(std::uint8_t code, Language language) {
    for (const CodeText& entry : kResults) {
        if (entry.code == code) {
            return UpdateMessage{TextOf(entry.text, language), entry.error};
        }
    }
    // DownloadPage shows no box for an empty result.
    return std::nullopt;
}

std::optional<std::u16string> CutImageQuestion(std::uint64_t droppedBytes, Language language) {
    if (droppedBytes == 0) {
        return std::nullopt;
    }
    const std::string count = std::to_string(droppedBytes);
    return FillText(TextOf(UpdateText::CutImageQuestion, language),
                    {std::u16string(count.begin(), count.end())});
}

}  // namespace counter
