// SPDX-License-Identifier: MIT
// The decision on a drop onto the main window.
#include "FileDrop.h"

namespace counter {

DropDecision DecideDrop(std::span<const DroppedItem> items, bool onlineRunning) {
    if (items.empty()) {
        return {};
    }
    // The open link comes first: whatever was dropped, the page that shows the live
    // readings stays, and the user learns why nothing loaded.
    if (onlineRunning) {
        return {std::nullopt, DropRefusal::OnlineRunning};
    }
    if (items.size() > 1) {
        return {std::nullopt, DropRefusal::SeveralItems};
    }
    const DroppedItem& item = items.front();
    switch (item.kind) {
        case DroppedItem::Kind::Folder:
            return {std::nullopt, DropRefusal::Folder};
        case DroppedItem::Kind::NotLocal:
            return {std::nullopt, DropRefusal::NotLocal};
        case DroppedItem::Kind::File:
            break;
    }
    return {item.path, std::nullopt};
}

}  // namespace counter
