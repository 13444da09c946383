// SPDX-License-Identifier: MIT
// What counterctl read does with FILE and says on the way: the file it writes beside
// FILE never takes what is at its name, a part file that cannot be written, synced or
// closed whole leaves FILE as it was, and the plain progress lines round the
// percentage down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using counter::cli::BesideFileSeamsForTests;
using counter::cli::ReplacingFile;
using counter::test::ReadFile;

class BesideFile : public ::testing::Test {
  protected:
    void TearDown() override { BesideFileSeamsForTests() = {}; }

    // The files of folder named like a part file.
    static std::vector<std::string> PartFiles(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".part-") != std::string::npos) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // Open's and Commit's results of writing bytes into path.
    static std::pair<int, int> Save(const fs::path& path, const std::string& bytes,
                                    std::string& why) {
        const std::vector<std::string> before = PartFiles(path.parent_path());
        ReplacingFile file(path);
        const int opened = file.Open();
        if (opened != 0) {
            why = file.Why();
            return {opened, 0};
        }
        std::fwrite(bytes.data(), 1, bytes.size(), file.File());
        const int committed = file.Commit();
        why = file.Why();
        EXPECT_EQ(PartFiles(path.parent_path()), before) << "right after Commit";
        return {opened, committed};
    }

    const counter::test::TempDir dir_{"read-command"};
};

// A file, a symlink to a file or a dangling symlink planted at the first name the part
// file would take is left as it was (the symlink not followed, its target neither
// written nor made); the part file takes the next name, and FILE the new bytes.
TEST_F(BesideFile, NeverTakesWhatIsAtItsName) {
    enum class Plant { kFile, kSymlinkToAFile, kDanglingSymlink };
    for (const Plant plant : {Plant::kFile, Plant::kSymlinkToAFile, Plant::kDanglingSymlink}) {
        SCOPED_TRACE(static_cast<int>(plant));
        const fs::path folder = dir_ / std::to_string(static_cast<int>(plant));
        fs::create_directories(folder);
        const fs::path file = folder / "flash.bin";
        ASSERT_TRUE(counter::test::WriteFile(file, "old"));
        const fs::path planted = folder / "flash.bin.part-0badf00d";
        const fs::path victim = folder / "victim";
        if (plant == Plant::kFile) {
            ASSERT_TRUE(counter::test::WriteFile(planted, "planted"));
        } else {
            if (plant == Plant::kSymlinkToAFile) {
                ASSERT_TRUE(counter::test::WriteFile(victim, "victim"));
            }
            fs::create_symlink(victim, planted);
        }
        int tries = 0;
        BesideFileSeamsForTests().partNumber = [&tries] {
            return tries++ == 0 ? 0x0badf00du : 0x0000beefu;
        };
        std::string why;
        EXPECT_EQ(Save(file, "new flash", why), std::make_pair(0, 0)) << why;
        EXPECT_EQ(tries, 2);
        EXPECT_EQ(ReadFile(file), "new flash");
        if (plant == Plant::kFile) {
            EXPECT_EQ(ReadFile(planted), "planted");
            continue;
        }
        EXPECT_TRUE(fs::is_symlink(planted));
        EXPECT_EQ(fs::read_symlink(planted), victim);
        if (plant == Plant::kSymlinkToAFile) {
            EXPECT_EQ(ReadFile(victim), "victim");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        }
    }

    // Every name taken: nothing is written, and Open says so.
    const fs::path file = dir_ / "0" / "flash.bin";
    BesideFileSeamsForTests().partNumber = [] { return 0x0badf00du; };
    std::string why;
    EXPECT_EQ(Save(file, "newer", why).first, EEXIST);
    EXPECT_EQ(why, "cannot write a file beside it: File exists");
    EXPECT_EQ(ReadFile(file), "new flash");
    EXPECT_EQ(ReadFile(dir_ / "0" / "flash.bin.part-0badf00d"), "planted");
}

// The part file's sync or close fails (a disk full or gone at the last moment):
// Commit gives the error and says it, FILE keeps its bytes and mode (or stays absent),
// and the part file is gone.
TEST_F(BesideFile, AFailedSyncOrCloseLeavesFileAsItWas) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "over an old FILE" : "a new FILE");
        const fs::path file = dir_ / (existed ? "old.bin" : "new.bin");
        if (existed) {
            ASSERT_TRUE(counter::test::WriteFile(file, "old"));
            fs::permissions(file, fs::perms(0640));
        }
        BesideFileSeamsForTests().syncAndClose = [](std::FILE* part) {
            std::fclose(part);
            return EIO;
        };
        std::string why;
        EXPECT_EQ(Save(file, "new flash", why), std::make_pair(0, EIO));
        EXPECT_EQ(why, "cannot write: Input/output error");
        if (existed) {
            EXPECT_EQ(ReadFile(file), "old");
            EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// counterctl read FILE, run in folder.
counter::test::CommandResult RunRead(const fs::path& folder, const std::string& file,
                                     const std::string& env = "") {
    return counter::test::RunCommand("cd " + counter::test::ShellQuote(folder) +
                                         " && env COUNTER_LANG=en COUNTER_LINK=sim "
                                         "COUNTER_SIM_SPEED=100 " +
                                         env + " '" COUNTERCTL "' read " + file,
                                     folder);
}

// A part file the disk takes only in part (the size limit of the process): read ends
// with status 1 and says why, FILE as it was and nothing left beside it. The limit
// cuts the Intel HEX text's last bytes, which stdio holds until the part file is
// flushed and closed, so the failure comes there and not from a write before it.
TEST_F(BesideFile, AReadWhosePartFileIsCutShortLeavesFileAsItWas) {
    const counter::test::CommandResult whole = RunRead(dir_.path(), "whole.hex");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto size = static_cast<rlim_t>(fs::file_size(dir_ / "whole.hex"));
    ASSERT_TRUE(counter::test::WriteFile(dir_ / "flash.hex", "old"));
    const int status = counter::test::InChild([&] {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlimit limit{size - 1, size - 1};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 99;
        }
        return RunRead(dir_.path(), "flash.hex").status;
    });
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadFile(dir_ / "stderr").find("counterctl: flash.hex: cannot write: File too large"),
              std::string::npos)
        << ReadFile(dir_ / "stderr");
    EXPECT_TRUE(ReadFile(dir_ / "flash.hex") == "old") << "flash.hex was replaced";
    EXPECT_TRUE(PartFiles(dir_.path()).empty());
}

// Off a terminal each progress line's percentage is the bytes done times 100 over the
// total, rounded down: never 100 % before the last byte, nor 1 % before a whole
// hundredth. A library of the test's own reports the count.
TEST(ReadProgress, APlainLinesPercentageIsRoundedDown) {
    struct Case {
        int done;
        const char* line;  // the one progress line before the leave
    };
    const Case cases[] = {
        {16383, "progress 99% (16383 of 16384 bytes)\n"},
        {8191, "progress 49% (8191 of 16384 bytes)\n"},
        {164, "progress 1% (164 of 16384 bytes)\n"},
        {163, ""},
    };
    const counter::test::TempDir dir("read-progress");
    for (const Case& c : cases) {
        const counter::test::CommandResult r =
            RunRead(dir.path(), "flash.bin",
                    "LD_PRELOAD='" FAKE_READ_BACK
                    "' ASAN_OPTIONS=verify_asan_link_order=0 FAKE_READ_DONE=" +
                        std::to_string(c.done));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("reading\n") + c.line +
                             "leaving\nprogress 100% (16384 of 16384 bytes)\n"),
                  std::string::npos)
            << c.done << "\n"
            << r.err;
    }
}

}  // namespace
