// SPDX-License-Identifier: MIT
// What the online link reports to its views beyond the fields it draws, as plain
// values without any text: each front end (the page, counterctl) says them in its own
// language, with its own detail, through the renderer of online/messages.
#pragma once

namespace counter {

// The step of a start that failed.
enum class StartStep {
    Connect,        // ConnectBridge answered a status other than 0
    ModeSet,        // SetMode did; the bridge stays connected
    NoLinkHandle,   // the connect left linkHandle 0 or -1, and was closed again
    ReaderRunning,  // a reader runs already; nothing was touched
};

}  // namespace counter
