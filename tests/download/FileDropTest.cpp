// SPDX-License-Identifier: MIT
// The decision on a drop onto the main window, which both desktop tools take, and
// its box's words in both languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "FileDrop.h"
#include "LoadMessages.h"

namespace counter {
namespace {

using Kind = DroppedItem::Kind;

TEST(FileDrop, OneLocalFileLoadsAndAnythingElseSaysWhy) {
    struct Case {
        const char* what;
        std::vector<DroppedItem> items;
        bool online;
        // At most one of file and refusal is set in a row. An empty drop sets neither, so it is
        // ignored without a message, online or not.
        std::optional<std::filesystem::path> file;
        std::optional<DropRefusal> refusal;
    };
    const DroppedItem bin{Kind::File, "/fw/A6_V12.bin"};
    const DroppedItem hex{Kind::File, "/fw/A6_V13.hex"};
    const DroppedItem folder{Kind::Folder, "/fw"};
    const DroppedItem remote{Kind::NotLocal, {}};
    // The rows pin which reason wins when two apply. A file plus a folder gives SeveralItems, so
    // the count outranks the kind; a folder while online gives OnlineRunning, so the running state
    // outranks the kind too.
    const Case cases[] = {
        {"one file", {bin}, false, bin.path, std::nullopt},
        {"two files", {bin, hex}, false, std::nullopt, DropRefusal::SeveralItems},
        {"a file and a folder", {bin, folder}, false, std::nullopt, DropRefusal::SeveralItems},
        {"a folder", {folder}, false, std::nullopt, DropRefusal::Folder},
        {"a remote file", {remote}, false, std::nullopt, DropRefusal::NotLocal},
        {"one file while online", {bin}, true, std::nullopt, DropRefusal::OnlineRunning},
        {"a folder while online", {folder}, true, std::nullopt, DropRefusal::OnlineRunning},
        {"nothing", {}, false, std::nullopt, std::nullopt},
        {"nothing while online", {}, true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const DropDecision decision = DecideDrop(c.items, c.online);
        // Streaming the row's label tells which case failed, since all rows share these two
        // checks.
        EXPECT_EQ(decision.file, c.file) << c.what;
        EXPECT_EQ(decision.refusal, c.refusal) << c.what;
    }
}

TEST(FileDrop, EveryRefusalHasItsOwnWordsInBothLanguages) {
    // This list is kept by hand: a new DropRefusal value is not checked until it is added here.
    const DropRefusal refusals[] = {DropRefusal::OnlineRunning, DropRefusal::SeveralItems,
                                    DropRefusal::Folder, DropRefusal::NotLocal};
    for (const Language language : {Language::Chinese, Language::English}) {
        // Starts empty for each language, so texts are compared only within one language. It holds
        // views, so each message's characters must outlive the call that returned them.
        std::vector<std::u16string_view> seen;
        for (const DropRefusal refusal : refusals) {
            const std::u16string_view text = DropRefusalMessage(refusal, language);
            EXPECT_FALSE(text.empty());
            // Count before push_back, or each text would match itself.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0);
            seen.push_back(text);
        }
    }
    EXPECT_EQ(DropRefusalMessage(DropRefusal::Folder, Language::English),
              u"That is a folder. Drop a single firmware file.");
}

}  // namespace
}  // namespace counter
