// SPDX-License-Identifier: MIT
// counterctl end to end: the installed-style binary run on real files, with its
// stdout, stderr and exit status checked as a script or a user would see them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Result = counter::test::CommandResult;

class Counterctl : public ::testing::Test {
  protected:
    fs::path Write(const std::string& name, const std::string& content) {
        return folder_.Write(name, content);
    }

    // Runs counterctl with args (already quoted for the shell) in the test's folder.
    Result Run(const std::string& args, const std::string& stdinFile = "") {
        return counter::test::RunCommand("cd '" + dir_.string() + "' && '" COUNTERCTL "' " + args,
                                         dir_, stdinFile);
    }

    const counter::test::TempDir folder_{"counterctl"};
    const fs::path dir_ = folder_.path();
};

// Four bytes 'A' 'B' 0x00 0xFF at 0x0010: image of 0x14 bytes, sum 0x41+0x42+0xFF = 0x0182.
const char kHex[] = ":04001000414200FF6A\n:00000001FF\n";

TEST_F(Counterctl, InspectPrintsTheFourLines) {
    Write("A6_V12.hex", kHex);
    const Result run = Run("inspect \"$PWD/A6_V12.hex\"");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "length: 20\nchecksum: 0182\nmodel: A6\nversion: V12\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(Counterctl, InspectSplitsABareFileName) {
    Write("A6_B_2.5.HEX", kHex);
    const Result run = Run("inspect A6_B_2.5.HEX");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "length: 20\nchecksum: 0182\nmodel: A6\nversion: B_2.5\n");
}

TEST_F(Counterctl, InspectOfACutImageSaysWhatWasDropped) {
    Write("X9.bin", "0123456789");
    const Result run = Run("inspect --capacity 4 X9.bin");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "length: 4\nchecksum: 00C6\nmodel: X9\nversion: \n");
    EXPECT_NE(run.err.find("6 bytes dropped"), std::string::npos) << run.err;
}

TEST_F(Counterctl, FailedLoadPrintsOneLineOnStderrOnly) {
    struct Case {
        const char* name;
        const char* content;
        const char* mention;
    };
    const Case cases[] = {
        {"bad.hex", ":04001000414200FF6A\n:04001000414200FF00\n", "line 2"},
        {"short.hex", ":00000001FF\n", nullptr},  // accepted: empty image
        {"colon.hex", "04001000414200FF6A\n", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.content);
        const Result run = Run(std::string("inspect ") + c.name);
        if (c.mention == nullptr) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "length: 0\nchecksum: 0000\nmodel: short\nversion: \n");
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.name), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.mention), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    const Result missing = Run("dump nothing-here.bin");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("nothing-here.bin"), std::string::npos);
}

TEST_F(Counterctl, DumpPrintsRowsWithLineFeeds) {
    std::string bytes;
    for (int i = 0; i < 18; ++i) {
        bytes += static_cast<char>(0x40 + i);
    }
    Write("img.bin", bytes);
    const Result run = Run("dump img.bin");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "0x0000 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO\n"
              "0x0010 50 51                                           PQ\n");
    Write("empty.bin", "");
    const Result empty = Run("dump empty.bin");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
}

TEST_F(Counterctl, DecodePrintsEachStoredFrame) {
    const std::string stream =
        std::string("\x00\xAF\x55\xC1\xAF\x55\x06\x6D\x4F", 9) +  // noise, then 0 1 2 3
        std::string("\xD1\xF5\x60\xB1\xAF\x06\x6D", 7) +          // field 4 cut by field 1
        std::string("\xE1\x40\x00\xAF", 4) +                      // minus, blank, 0
        std::string("\xD1\xF5\x60\xB6", 4);                       // cut short by the end
    const fs::path file = Write("stream.bin", stream);
    const std::string expected =
        "2 C1 AF 06 6D 4F 00 |0123|\n"
        "1 B1 AF 06 6D 00 |012|\n"
        "8 E1 40 00 AF 00 |- 0|\n";
    const Result run = Run("decode stream.bin");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    const Result piped = Run("decode -", file.string());
    EXPECT_EQ(piped.out, expected);
    const Result implicit = Run("decode", file.string());
    EXPECT_EQ(implicit.out, expected);
}

TEST_F(Counterctl, HelpVersionAndUsageErrors) {
    EXPECT_EQ(Run("--version").status, 0);
    for (const char* command : {"inspect", "dump", "decode"}) {
        const Result help = Run(std::string(command) + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(Run("frobnicate").status, 2);
    EXPECT_EQ(Run("inspect").status, 2);
    EXPECT_EQ(Run("").status, 2);
}

}  // namespace
