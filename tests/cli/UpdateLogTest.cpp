// SPDX-License-Identifier: MIT
// The desktop tools' update log below its windows: where the log goes on either
// system by the environment's values, and the appending on real files: the private
// folders it makes, whole lines, and a log that cannot be written, said once a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "AttemptRecord.h"
#include "TestSupport.h"
#include "UpdateLog.h"

namespace counter::cli {
namespace {

namespace fs = std::filesystem;

TEST(UpdateLogFolder, FollowsTheBaseDirectoryRulesOnPosix) {
    struct Case {
        const char* stateHome;
        const char* home;
        const char* folder;
    };
    const Case cases[] = {
        {"/var/state", "/home/tech", "/var/state/counter-updater"},
        {nullptr, "/home/tech", "/home/tech/.local/state/counter-updater"},
        {"", "/home/tech", "/home/tech/.local/state/counter-updater"},
        // A relative XDG_STATE_HOME is no base folder: the records never land in
        // whatever folder the tool was started from.
        {"state", "/home/tech", "/home/tech/.local/state/counter-updater"},
        {"./state", "/home/tech", "/home/tech/.local/state/counter-updater"},
        {"/var/state", nullptr, "/var/state/counter-updater"},
        {nullptr, nullptr, ""},
        {"state", "home/tech", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PosixUpdateLogFolder(c.stateHome, c.home), c.folder)
            << (c.stateHome ? c.stateHome : "(unset)") << ", " << (c.home ? c.home : "(unset)");
    }
}

TEST(UpdateLogFolder, IsUnderLocalAppDataOnWindows) {
    struct Case {
        const char* localAppData;
        const char* folder;
    };
    const Case cases[] = {
        {R"(C:\Users\tech\AppData\Local)", R"(C:\Users\tech\AppData\Local\counter-updater)"},
        {R"(C:\Users\tech\AppData\Local\)", R"(C:\Users\tech\AppData\Local\counter-updater)"},
        {R"(\\server\profiles\tech)", R"(\\server\profiles\tech\counter-updater)"},
        {R"(AppData\Local)", ""},
        {"C:", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WindowsUpdateLogFolder(c.localAppData), c.folder)
            << (c.localAppData ? c.localAppData : "(unset)");
    }
}

TEST(UpdateLogFolder, ThePortIsCounterLinksValueOrAuto) {
    EXPECT_EQ(DesktopPort(nullptr), "auto");
    EXPECT_EQ(DesktopPort(""), "auto");
    EXPECT_EQ(DesktopPort("sim"), "sim");
    EXPECT_EQ(DesktopPort("serial:/dev/ttyUSB0"), "serial:/dev/ttyUSB0");
}

AttemptRecord Record(const std::string& result) {
    AttemptRecord record;
    record.command = "flash";
    record.port = "sim";
    record.result = result;
    return record;
}

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every folder the log makes is the user's alone; one that was there keeps its mode.
TEST(UpdateLogAppend, MakesPrivateFoldersAndAppendsWholeLines) {
    const test::TempDir dir("update-log");
    fs::create_directories(dir / "state");
    fs::permissions(dir / "state", fs::perms(0755));
    const fs::path folder = dir / "state" / "deeper" / "counter-updater";
    UpdateLog log(folder);
    EXPECT_EQ(log.Append(Record("written")), std::nullopt);
    EXPECT_EQ(log.Append(Record("failed")), std::nullopt);
    EXPECT_EQ(test::ReadFile(folder / "updates.jsonl"),
              AttemptRecordLine(Record("written")) + AttemptRecordLine(Record("failed")));
    EXPECT_EQ(ModeOf(dir / "state"), 0755u);
    EXPECT_EQ(ModeOf(dir / "state" / "deeper"), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    // Another run appends to what the last one left.
    UpdateLog next(folder);
    EXPECT_EQ(next.Append(Record("written")), std::nullopt);
    EXPECT_EQ(test::ReadFile(folder / "updates.jsonl").size(),
              2 * AttemptRecordLine(Record("written")).size() +
                  AttemptRecordLine(Record("failed")).size());
}

// Two tools updating at once: each line goes out in one write to the file's end, so
// every line is one whole record, however the two interleave their lines.
TEST(UpdateLogAppend, TwoToolsAtOnceNeverInterleaveALine) {
    const test::TempDir dir("update-log");
    const fs::path folder = dir / "counter-updater";
    constexpr int kEach = 300;
    std::atomic<int> ready{0};
    const auto tool = [&](std::string result) {
        // Long enough that a line cut into two writes would show.
        AttemptRecord record = Record(result);
        record.detail = std::string(8000, result[0]);
        UpdateLog log(folder);
        ready.fetch_add(1);
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(log.Append(record), std::nullopt);
        }
        return AttemptRecordLine(record);
    };
    std::string written;
    std::string failed;
    std::thread first([&] { written = tool("written"); });
    std::thread second([&] { failed = tool("failed"); });
    first.join();
    second.join();
    const std::string text = test::ReadFile(folder / "updates.jsonl");
    int writtenLines = 0;
    int failedLines = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end + 1 - start);
        writtenLines += line == written;
        failedLines += line == failed;
        ASSERT_TRUE(line == written || line == failed) << "a line of " << line.size() << " bytes";
        start = end + 1;
    }
    EXPECT_EQ(writtenLines, kEach);
    EXPECT_EQ(failedLines, kEach);
}

// What stands in the log's way is said the first time in a run only, and a later
// run says it again; nothing is written anywhere else.
TEST(UpdateLogAppend, AnUnwritableLogIsSaidOnceARun) {
    const test::TempDir dir("update-log");
    struct Case {
        const char* name;
        void (*plant)(const fs::path& folder);
        const char* why;
    };
    const Case cases[] = {
        {"the file is a folder",
         [](const fs::path& folder) { fs::create_directories(folder / "updates.jsonl"); },
         "Is a directory"},
        {"the folder is a file",
         [](const fs::path& folder) {
             fs::create_directories(folder.parent_path());
             test::WriteFile(folder, std::string_view("x"));
         },
         "not a folder"},
        {"a folder above is a file",
         [](const fs::path& folder) {
             test::WriteFile(folder.parent_path(), std::string_view("x"));
         },
         "Not a directory"},
    };
    for (const Case& c : cases) {
        fs::create_directories(dir / c.name);
        const fs::path folder = dir / c.name / "state" / "counter-updater";
        c.plant(folder);
        UpdateLog log(folder);
        const std::optional<std::string> first = log.Append(Record("written"));
        ASSERT_TRUE(first.has_value()) << c.name;
        EXPECT_NE(first->find(c.why), std::string::npos) << c.name << ": " << *first;
        EXPECT_EQ(log.Append(Record("written")), std::nullopt) << c.name;
        EXPECT_TRUE(UpdateLog(folder).Append(Record("written")).has_value()) << c.name;
    }
    EXPECT_EQ(UpdateLog(fs::path()).Append(Record("written")), "no folder is named for it");
}

}  // namespace
}  // namespace counter::cli
