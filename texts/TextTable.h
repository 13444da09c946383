// SPDX-License-Identifier: MIT
// The 31 interface texts: their ids, the process-wide table that the main window
// fills once, and the lookup of one stored text by its resource id.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Unicode.h"

#include "Language.h"

namespace counter {

enum TextId : int {
    TXT_TITLE = 0,
    TXT_TAB_ONLINE,
    TXT_TAB_DOWNLOAD,
    TXT_START_ONLINE,
    TXT_EXIT,
    TXT_NOTE_COUNT,
    TXT_DENOMINATION,
    TXT_TOTAL_AMOUNT,
    TXT_UNIT_SHEETS,
    TXT_UNIT_YUAN,
    TXT_ENTER_DOWNLOAD,
    TXT_CANCEL,
    TXT_MODEL,
    TXT_SERIAL_NO,
    TXT_VERSION,
    TXT_LOAD_FILE,
    TXT_UPDATE_CHIP,
    TXT_PRESET,
    TXT_CHECKSUM,
    TXT_ERR_NO_TARGET,
    TXT_ERR_READ_INFO,
    TXT_ERR_MODEL,
    TXT_ERR_BAUD,
    TXT_ERR_TIMEOUT,
    TXT_ERR_ERASE,
    TXT_ERR_PROGRAM,
    TXT_SUCCESS,
    TXT_UPDATING,
    TXT_STOP,
    TXT_ERR_BRIDGE_LINK,
    TXT_ERR_BRIDGE_MODE,
};

inline constexpr int kTextCount = 31;
inline constexpr int kFirstTextResourceId = 133;

// Entries point at the resource data in place.
using TextTable = std::array<const char16_t*, kTextCount>;

// The process-wide table, filled on first use from whichever thread comes first and
// read-only after, so no reader depends on someone having loaded it.
const TextTable& Texts();

// The stored text of type "SCSTRING" with that id, NUL-terminated, or nullptr when
// the program has no such resource.
const char16_t* LoadScString(int id);

// Entry i is LoadScString(133 + i) for i = 0..30. The main window calls it while it
// initialises, after its icons and before its title; the table also fills itself on
// first use, so a reader that comes first (counterctl, a test) finds it whole.
void LoadTextTable();

// Entry id of the table as a view (empty for a text the program does not store).
std::u16string_view TextOf(TextId id);

// Entry id in that language: the stored text for Chinese, the English table's text
// for English. Ready on first use, whether or not the table above was filled.
std::u16string_view TextOf(TextId id, Language language);

}  // namespace counter
