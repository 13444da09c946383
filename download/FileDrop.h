// SPDX-License-Identifier: MIT
// What a drop onto the main window comes to: one file to load as the load button
// loads it, or the reason nothing is loaded. Each front end reads what was dropped
// (Qt's URLs, the shell's HDROP) into items and says the refusal in its own box.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

namespace counter {

struct DroppedItem {
    enum class Kind {
        File,     // a local path that is not a folder (even one gone since): the load says
        Folder,   // a local folder
        NotLocal  // a URL of another host or scheme, with no local path
    };
    Kind kind = Kind::File;
    std::filesystem::path path;  // empty for NotLocal
};

enum class DropRefusal {
    OnlineRunning,  // the online link is open: load nothing and keep its page
    SeveralItems,   // more than one file or folder
    Folder,         // one folder
    NotLocal,       // one item that is no file of this computer
};

struct DropDecision {
    std::optional<std::filesystem::path> file;  // set when the drop loads it
    std::optional<DropRefusal> refusal;         // set when it does not
};

// The decision on items dropped while the online link is open (onlineRunning) or
// not. A drop of nothing decides nothing: neither file nor refusal.
DropDecision DecideDrop(std::span<const DroppedItem> items, bool onlineRunning);

}  // namespace counter
