// SPDX-License-Identifier: MIT
// counterctl chips and flash end to end: the binary run against the in-process
// simulated counter (COUNTER_LINK=sim) with its flash in a file, its output and
// its exit status checked as a script would see them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using counter::test::ReadFile;
using Result = counter::test::CommandResult;

class IspFlashCommand : public ::testing::Test {
  protected:
    fs::path WriteImage(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 11 + 5);
        }
        return folder_.Write(name, bytes);
    }

    // Runs counterctl with the simulated counter; env adds or replaces variables.
    Result Run(const std::string& args, const std::string& env = "") {
        return counter::test::RunCommand(
            "env COUNTER_LINK=sim COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" + flash_.string() +
                "' " + env + " '" COUNTER_BINARY_DIR "/bin/counterctl' " + args,
            dir_);
    }

    const counter::test::TempDir folder_{"flash-command"};
    const fs::path dir_ = folder_.path();
    const fs::path flash_ = dir_ / "flash.bin";
};

TEST_F(IspFlashCommand, ChipsListsTheTableAndMarksTheTarget) {
    const Result r = Run("chips");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0 MG82FE104 4096\n"
              "1 MG82FE108 8192\n"
              "2 MG82FE216 16384 *\n"
              "3 MG82FE232 32768\n");
}

TEST_F(IspFlashCommand, FlashWritesTheImage) {
    const fs::path image = WriteImage("A6_V12.bin", 7000);
    const Result r = Run("flash '" + image.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "成功 ! (0x00)\n");
    EXPECT_NE(r.err.find("progress "), std::string::npos) << "plain progress lines off a terminal";
    const std::string flash = ReadFile(flash_);
    const std::string bytes = ReadFile(image);
    ASSERT_EQ(flash.size(), 16384u);
    EXPECT_EQ(flash.substr(0, bytes.size()), bytes);
    EXPECT_EQ(flash.find_first_not_of('\xFF', bytes.size()), std::string::npos);

    const Result quiet = Run("-q flash '" + image.string() + "'");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(IspFlashCommand, ABadFileIsNeverFlashed) {
    folder_.Write("broken.hex", ":0400100041420\n");
    for (const std::string file : {"missing.bin", "broken.hex"}) {
        const Result r = Run("flash '" + (dir_ / file).string() + "'");
        EXPECT_EQ(r.status, 1) << file;
        EXPECT_NE(r.err.find(file), std::string::npos) << "names the file: " << r.err;
        EXPECT_EQ(r.out, "") << file;
        EXPECT_FALSE(fs::exists(flash_)) << file << ": the chip was never touched";
    }
}

TEST_F(IspFlashCommand, EachFailureClassHasItsExitStatus) {
    struct Case {
        const char* env;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"COUNTER_LINK=serial:/nonexistent/tty", 3, "MA101联结错误 ! (0xE9)"},
        {"COUNTER_SIM_FAULT=no-answer", 4, "目标芯片不存在 !"},
        {"COUNTER_SIM_FAULT=wrong-id", 4, "型号选择错误 ! (0xE3)"},
        {"COUNTER_SIM_FAULT=erase", 5, "擦除芯片失败 ! (0xE7)"},
        // After UpdateMCU returned 0, the end value decides: never "成功 !".
        {"COUNTER_SIM_FAULT=verify:1", 5, "烧录失败 ! (0xE8)"},
        {"COUNTER_SIM_FAULT=drop:1", 6, "时间溢出 ! (0xE5)"},
    };
    const fs::path image = WriteImage("fw.bin", 3000);
    for (const Case& c : cases) {
        const Result r = Run("flash '" + image.string() + "'", c.env);
        EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.env << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.env;
    }
    const Result help = Run("flash --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("7  another update is running (0xEB)"), std::string::npos);
}

}  // namespace
