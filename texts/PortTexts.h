// SPDX-License-Identifier: MIT
// The texts of the Port dialog, outside the stored table, Chinese and English side by
// side: the window menu's entry, the dialog's title, rows, buttons and notes, and the
// port-tried detail that a start or update which could not open the link adds.
#pragma once

#include <string_view>

#include "Language.h"

namespace counter {

enum class PortText {
    MenuEntry,        // the window menu's entry that opens the dialog; '&' marks its key
    Title,            // the dialog's caption
    Automatic,        // the first row: the bridge found by its USB id
    BridgeRow,        // %1 a port that has the bridge's USB id
    MissingRow,       // %1 the remembered port, which the system no longer lists
    Refresh,          // the button that lists the ports again; '&' marks its key
    EnvironmentWins,  // %1 the value of COUNTER_LINK, which this run uses
    LastUsed,         // %1 the port the last start or update of this run used
    NoneUsed,         // no start or update has run yet
    ListFailed,       // %1 why the system could not list its serial ports
    PortTried,        // %1 the port a failed start or update tried
    NoBridge,         // %1 the bridge's USB id: no port has it
    SeveralBridges,   // %1 how many ports have the bridge's USB id, %2 those ports
    ChooseInMenu,     // where the user chooses another port
};

inline constexpr int kPortTextCount = static_cast<int>(PortText::ChooseInMenu) + 1;

// The text in that language; every entry has one in both.
std::u16string_view TextOf(PortText id, Language language);

}  // namespace counter
