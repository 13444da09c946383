// SPDX-License-Identifier: MIT
// counterctl chips, flash and identify end to end: the binary run against the
// in-process simulated counter (COUNTER_LINK=sim or -p sim) with its flash in a
// file, and against counter-sim on a pseudo-terminal, its output and its exit
// status checked as a script would see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using counter::test::ReadFile;
using Result = counter::test::CommandResult;
using std::chrono::milliseconds;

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
    // English unless env says otherwise.
    Result Run(const std::string& args, const std::string& env = "") {
        return counter::test::RunCommand(
            "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG COUNTER_LANG=en COUNTER_LINK=sim "
            "COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" +
                flash_.string() + "' " + env + " '" COUNTERCTL "' " + args,
            dir_);
    }

    // The same with stdout and stderr on a pseudo-terminal (script(1)); out holds
    // what the terminal showed.
    Result RunOnTerminal(const std::string& args, const std::string& env = "") {
        const std::string inner =
            "env COUNTER_LANG=en COUNTER_LINK=sim COUNTER_SIM_SPEED=100 "
            "COUNTER_SIM_FLASH='" +
            flash_.string() + "' " + env + " '" COUNTERCTL "' " + args;
        return counter::test::RunCommand(
            "script -qefc " + counter::test::ShellQuote(inner) + " /dev/null", dir_);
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
    EXPECT_EQ(r.out, "The chip was updated. (0x00)\n");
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

// SDCC's output under its own name is read as Intel HEX: the chip holds the image
// objcopy makes of it, not the text.
TEST_F(IspFlashCommand, FlashWritesSdccOutputAsItsImage) {
    const fs::path fixtures = fs::path(COUNTER_SOURCE_DIR) / "tests/download/fixtures";
    const Result r = Run("flash '" + (fixtures / "tally_V2.ihx").string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string image = ReadFile(fixtures / "tally_V2.bin");
    const std::string flash = ReadFile(flash_);
    ASSERT_EQ(flash.size(), 16384u);
    EXPECT_EQ(flash.substr(0, image.size()), image);
    EXPECT_EQ(flash.find_first_not_of('\xFF', image.size()), std::string::npos);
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

// Failures of the simulated chip and link, in English by default with the code, and
// the reason the library gives.
TEST_F(IspFlashCommand, EachFailureClassHasItsExitStatus) {
    struct Case {
        const char* env;
        int status;
        const char* message;
        const char* reason;  // what the stderr adds, beside the message
    };
    const Case cases[] = {
        {"COUNTER_LINK=serial:/nonexistent/tty", 3, "MA101 link error.", "/nonexistent/tty"},
        {"COUNTER_SIM_FAULT=no-answer", 4, "not answering", "(0xE1)"},
        {"COUNTER_SIM_FAULT=bad-id", 4, "Could not read the chip's information.", "(0xE2)"},
        {"COUNTER_SIM_FAULT=wrong-id", 4, "not the model", "(0xE3)"},
        {"COUNTER_SIM_FAULT=erase", 5, "Could not erase the chip.", "(0xE7)"},
        // After UpdateMCU returned 0, the end value decides: never a success.
        {"COUNTER_SIM_FAULT=verify:1", 5, "(0xE8)",
         "failed while programming, at the block at 0x0200"},
        {"COUNTER_SIM_FAULT=drop:1", 6, "(0xE5)", "failed while programming"},
    };
    const fs::path image = WriteImage("fw.bin", 3000);
    for (const Case& c : cases) {
        const Result r = Run("flash '" + image.string() + "'", c.env);
        EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.env << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.env << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.env;
    }
    const Result help = Run("flash --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("7  another update is running (0xEB)"), std::string::npos);
    EXPECT_NE(help.out.find("9  interrupted by Ctrl-C, SIGTERM or SIGHUP"), std::string::npos);
}

// Every result code of UpdateMCU, through the real program with UpdateMCU answering
// it: the documented exit status, the message in English or in the table's Chinese,
// and the code in hex.
TEST_F(IspFlashCommand, EveryResultCodeHasItsExitStatusAndMessage) {
    struct Case {
        const char* code;
        int status;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"00", 0, "The chip was updated. (0x00)", "成功 ! (0x00)"},
        {"E1", 4, "The counter's chip is not answering.", "目标芯片不存在 !"},
        {"E2", 4, "Could not read the chip's information.", "读取目标芯片讯息错误 ! (0xE2)"},
        {"E3", 4, "The chip is not the model this tool updates.", "型号选择错误 ! (0xE3)"},
        {"E4", 4, "The line rate is too fast for the chip.", "波特率过高 ! (0xE4)"},
        {"E5", 6, "The chip stopped answering during the update.", "时间溢出 ! (0xE5)"},
        {"E7", 5, "Could not erase the chip.", "擦除芯片失败 ! (0xE7)"},
        {"E8", 5, "Writing the chip failed.", "烧录失败 ! (0xE8)"},
        {"E9", 3, "MA101 link error.", "MA101联结错误 ! (0xE9)"},
        {"EA", 3, "Could not set the MA101 bridge's mode.", "MA101设置模式错误 ! (0xEA)"},
        {"EB", 7, "Stopped: an update is already running.", "停止 (0xEB)"},
        {"E6", 8, "answered 0xE6, a code without a message", "answered 0xE6, a code without"},
    };
    const fs::path image = WriteImage("fw.bin", 100);
    for (const Case& c : cases) {
        const std::string fake = std::string("LD_PRELOAD='" FAKE_UPDATE_MCU
                                             "' ASAN_OPTIONS=verify_asan_link_order=0 "
                                             "FAKE_UPDATE_RESULT=") +
                                 c.code;
        for (const bool chinese : {false, true}) {
            const Result r =
                Run("flash '" + image.string() + "'", fake + (chinese ? " COUNTER_LANG=zh" : ""));
            EXPECT_EQ(r.status, c.status) << c.code << "\n" << r.err;
            const std::string& shown = c.status == 0 ? r.out : r.err;
            const char* message = chinese ? c.chinese : c.english;
            EXPECT_NE(shown.find(message), std::string::npos) << c.code << "\n" << shown;
            EXPECT_NE(shown.find(std::string("0x") + c.code), std::string::npos) << shown;
        }
    }
    // A Chinese locale chooses the table's texts too, and COUNTER_LANG wins over it.
    const std::string fake = "LD_PRELOAD='" FAKE_UPDATE_MCU
                             "' ASAN_OPTIONS=verify_asan_link_order=0 FAKE_UPDATE_RESULT=E7";
    const Result locale =
        Run("flash '" + image.string() + "'", fake + " COUNTER_LANG= LANG=zh_CN.UTF-8");
    EXPECT_NE(locale.err.find("擦除芯片失败 ! (0xE7)"), std::string::npos) << locale.err;
    const Result english =
        Run("flash '" + image.string() + "'", fake + " LANG=zh_CN.UTF-8 COUNTER_LANG=en");
    EXPECT_NE(english.err.find("Could not erase the chip."), std::string::npos) << english.err;
}

TEST_F(IspFlashCommand, PortOptionChoosesTheLinkAndNamesIt) {
    const fs::path image = WriteImage("fw.bin", 600);
    // -p wins over COUNTER_LINK.
    const Result sim =
        Run("flash -p sim '" + image.string() + "'", "COUNTER_LINK=serial:/nonexistent/tty");
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(ReadFile(flash_).substr(0, 600), ReadFile(image));

    struct Case {
        const char* port;
        int status;
        const char* mention;
    };
    const fs::path capture = folder_.Write("cap.bin", "\xC1\xAF");
    const std::string flashed = ReadFile(flash_);
    const Case cases[] = {
        {"/nonexistent/ttyUSB9", 3, "/nonexistent/ttyUSB9: "},
        // The transport's detail names the device itself: said once, not after the port.
        {"serial:/nonexistent/ttyUSB9", 3, "counterctl: /nonexistent/ttyUSB9: no such port"},
        {"sim:fault=nonsense", 3, "nonsense"},
        // What names no port is the command line's fault, before anything is opened.
        {"bogus", 2, "'bogus' names no port: give a device path"},
        {"serial:", 2, "'serial:' names no port"},
        {"", 2, "PORT is empty; leave -p out"},
        // A replay has no chip behind it: no blame on the power or download mode.
        {"replay:cap.bin", 2, "'replay:cap.bin' is a replay of the counter's display"},
        // Control characters of a port come back escaped, never raw.
        {"/nonexistent/\x1b[31mtty\a", 3, "/nonexistent/\\x1B[31mtty\\x07: "},
    };
    const std::map<std::string, std::string> files = {{"flash", " '" + image.string() + "'"},
                                                      {"verify", " '" + image.string() + "'"},
                                                      {"read", " out.bin"},
                                                      {"identify", ""},
                                                      {"erase", ""}};
    for (const Case& c : cases) {
        for (const auto& [command, file] : files) {
            const Result r = Run(command + " --port '" + c.port + "'" + file);
            EXPECT_EQ(r.status, c.status) << command << " " << c.port << "\n" << r.err;
            EXPECT_NE(r.err.find(c.mention), std::string::npos) << command << "\n" << r.err;
            EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << command << "\n" << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(ReadFile(flash_) == flashed) << "no chip was touched";
    EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
    const Result fromEnvironment = Run("identify", "COUNTER_LINK=bogus");
    EXPECT_EQ(fromEnvironment.status, 2) << fromEnvironment.err;
    EXPECT_NE(fromEnvironment.err.find("COUNTER_LINK='bogus' names no port"), std::string::npos)
        << fromEnvironment.err;
}

// counter-sim on a real pseudo-terminal, named by its path.
TEST_F(IspFlashCommand, FlashesCounterSimOnAPseudoTerminal) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "50"}};
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const fs::path image = WriteImage("A6_V12.bin", 2000);
    const Result id = Run("identify -p '" + sim.path() + "'");
    EXPECT_EQ(id.status, 0) << id.err;
    EXPECT_NE(id.out.find("chip: MG82FE216\n"), std::string::npos) << id.out;
    const Result r = Run("flash --baud 19200 -p '" + sim.path() + "' '" + image.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The chip was updated. (0x00)\n");
    // A relative path with a slash is a device too, found from the working folder
    // (pts/3 from /dev), never taken for a link string.
    const fs::path device(sim.path());
    const std::string relative =
        device.parent_path().filename().string() + "/" + device.filename().string();
    const Result fromParent = counter::test::RunCommand(
        "cd '" + device.parent_path().parent_path().string() +
            "' && env COUNTER_LANG=en '" COUNTERCTL "' identify -p '" + relative + "'",
        dir_);
    EXPECT_EQ(fromParent.status, 0) << relative << "\n" << fromParent.err;
    EXPECT_NE(fromParent.out.find("chip: MG82FE216\n"), std::string::npos) << fromParent.out;
}

TEST_F(IspFlashCommand, BaudChoosesTheRateAndRefusesOthers) {
    const fs::path image = WriteImage("fw.bin", 1000);
    for (const char* rate : {"1200", "57600"}) {
        const Result r = Run(std::string("flash --baud ") + rate + " '" + image.string() + "'");
        EXPECT_EQ(r.status, 0) << rate << "\n" << r.err;
    }
    // The simulated bridge that cannot set a rate shows that the rate reached the line.
    const Result refused = Run("flash --baud 9600 -p sim:refuserate=9600 '" + image.string() + "'");
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_NE(refused.err.find("(0xEA)"), std::string::npos) << refused.err;
    fs::remove(flash_);
    for (const char* rate : {"1234", "115200", "0", "fast"}) {
        const Result r = Run(std::string("flash --baud ") + rate + " '" + image.string() + "'");
        EXPECT_EQ(r.status, 2) << rate;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(flash_)) << rate;
    }
}

TEST_F(IspFlashCommand, IdentifyReadsTheChipAndChangesNothing) {
    const Result text = Run("identify");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("chip: MG82FE216\ncapacity: 16384\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("block size: "), std::string::npos);
    EXPECT_FALSE(fs::exists(flash_) &&
                 ReadFile(flash_).find_first_not_of('\xFF') != std::string::npos);

    const Result json = Run("identify --json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(
        json.out.find("\"command\": \"identify\", \"attempt\": 1, \"chip\": {\"name\": "
                      "\"MG82FE216\", \"capacity\": 16384, \"blockSize\": 512, \"identity\": "
                      "\"82 F2 16\", \"protocolVersion\": 3, \"maxBaud\": 57600}, \"image\": null"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"result\": \"identified\""), std::string::npos) << json.out;

    // A failure is a record too: no chip, or the one that answered instead.
    struct Case {
        const char* fault;
        const char* chip;
        const char* code;
    };
    for (const Case& c :
         {Case{"no-answer", "\"chip\": null", "\"code\": \"0xE1\""},
          Case{"wrong-id", "\"chip\": {\"name\": \"MG82FE108\"", "\"code\": \"0xE3\""}}) {
        const Result r = Run("identify --json", std::string("COUNTER_SIM_FAULT=") + c.fault);
        EXPECT_EQ(r.status, 4) << c.fault << r.err;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.fault << "\n" << r.out;
        for (const char* part : {c.chip, c.code, "\"status\": 4, \"result\": \"failed\""}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << c.fault << ": " << part << "\n"
                                                           << r.out;
        }
    }
}

TEST_F(IspFlashCommand, ChipsAsJson) {
    const Result r = Run("chips --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[{\"index\": 0, \"name\": \"MG82FE104\", \"capacity\": 4096, \"target\": false}, "
              "{\"index\": 1, \"name\": \"MG82FE108\", \"capacity\": 8192, \"target\": false}, "
              "{\"index\": 2, \"name\": \"MG82FE216\", \"capacity\": 16384, \"target\": true}, "
              "{\"index\": 3, \"name\": \"MG82FE232\", \"capacity\": 32768, \"target\": false}]\n");
}

// On a terminal the last drawing of a success shows 100 % and all the bytes; a
// failure shows the phase and the block it failed at.
TEST_F(IspFlashCommand, ProgressOnATerminalEndsTruthfully) {
    const fs::path image = WriteImage("fw.bin", 3000);
    const Result ok = RunOnTerminal("flash '" + image.string() + "'");
    EXPECT_EQ(ok.status, 0) << ok.out;
    // The line is redrawn after a CR and ends with an erase to its end.
    const std::size_t end = ok.out.rfind("\x1b[K");
    ASSERT_NE(end, std::string::npos) << ok.out;
    const std::size_t start = ok.out.rfind('\r', end);
    const std::string last = ok.out.substr(start + 1, end - start - 1);
    EXPECT_NE(last.find("100%"), std::string::npos) << last;
    EXPECT_NE(last.find("3000/3000 bytes"), std::string::npos) << last;
    EXPECT_NE(last.find("done"), std::string::npos) << last;

    // A chip that holds the image gets nothing written: the fault needs a fresh one.
    fs::remove(flash_);
    const Result failed =
        RunOnTerminal("flash '" + image.string() + "'", "COUNTER_SIM_FAULT=verify:2");
    EXPECT_EQ(failed.status, 5) << failed.out;
    EXPECT_NE(failed.out.find("failed while programming, at the block at 0x0400"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(failed.out.find("100%"), std::string::npos) << failed.out;
}

// Off a terminal (a pipe, a log) each phase is one line and a progress line comes
// only when the percentage grows, however often the ticker draws while it waits.
TEST_F(IspFlashCommand, PlainProgressLinesOnlyGrow) {
    const fs::path image = WriteImage("fw.bin", 4000);
    const Result r = Run("flash --baud 4800 '" + image.string() + "'", "COUNTER_SIM_SPEED=4");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> phases;
    int last = 0;
    int lines = 0;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
        int percent = 0;
        if (std::sscanf(line.c_str(), "progress %d%%", &percent) == 1) {
            EXPECT_GT(percent, last) << r.err;
            last = percent;
            ++lines;
        } else if (line.find("counterctl:") != 0) {
            EXPECT_EQ(std::count(phases.begin(), phases.end(), line), 0) << line << "\n" << r.err;
            phases.push_back(line);
        }
    }
    EXPECT_EQ(last, 100) << r.err;
    EXPECT_GT(lines, 1) << r.err;
    EXPECT_EQ(phases.front(), "connecting at 4800 baud") << r.err;
}

// Ctrl-C or SIGTERM during programming: the link is closed, the chip's state named,
// and the status of its own. An update of only what differs names its blocks: on a
// fresh chip, erased whole first, those confirmed are new and the rest erased; a
// version-2 chip is erased whole and written in order.
TEST_F(IspFlashCommand, InterruptedFlashSaysWhatIsLeft) {
    const fs::path image = WriteImage("fw.bin", 16384);
    struct Case {
        int signal;
        const char* fault;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {SIGINT,
         "",
         {"the chip is left partly updated (0x0000-0x", " new; 0x",
          "-0x3FFF erased or partly written): "}},
        {SIGTERM, "version-2", {"the chip is left half programmed ("}},
    };
    for (const Case& c : cases) {
        fs::remove(flash_);
        // At the page's rate, so that the update lasts long enough to be interrupted.
        counter::test::Child child({COUNTERCTL, "flash", "--baud", "4800", image.string()},
                                   {{"COUNTER_LANG", "en"},
                                    {"COUNTER_LINK", "sim"},
                                    {"COUNTER_SIM_SPEED", "4"},
                                    {"COUNTER_SIM_FAULT", c.fault},
                                    {"COUNTER_SIM_FLASH", flash_.string()}},
                                   dir_, false);
        ASSERT_TRUE(counter::test::WaitFor([&] {
            return child.Stderr().find("progress ") != std::string::npos;
        })) << child.Stderr();
        child.Signal(c.signal);
        EXPECT_EQ(child.Wait(milliseconds(10000)), 9) << child.Stderr();
        for (const std::string& part : c.says) {
            EXPECT_NE(child.Stderr().find(part), std::string::npos) << part << "\n"
                                                                    << child.Stderr();
        }
        EXPECT_EQ(child.Stderr().find("as they were"), std::string::npos) << child.Stderr();
        EXPECT_NE(child.Stderr().find("wait 5 seconds, then run the same flash again"),
                  std::string::npos)
            << child.Stderr();
    }
}

// The same over counter-sim on a pseudo-terminal: the interrupted flash lets go of
// the port, and the chip takes the next flash once it has left the broken session.
TEST_F(IspFlashCommand, InterruptedFlashLeavesThePortFreeForTheNext) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "4"}};
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const fs::path image = WriteImage("fw.bin", 16384);
    {
        counter::test::Child child(
            {COUNTERCTL, "flash", "--baud", "4800", "-p", sim.path(), image.string()},
            {{"COUNTER_LANG", "en"}}, dir_, false);
        ASSERT_TRUE(counter::test::WaitFor([&] {
            return child.Stderr().find("progress ") != std::string::npos;
        })) << child.Stderr();
        child.Signal(SIGTERM);
        EXPECT_EQ(child.Wait(milliseconds(10000)), 9) << child.Stderr();
        EXPECT_NE(child.Stderr().find("interrupted by SIGTERM"), std::string::npos);
        EXPECT_NE(child.Stderr().find("the chip is left partly updated"), std::string::npos)
            << child.Stderr();
    }
    EXPECT_NE(ReadFile(flash_).substr(0, 16384), ReadFile(image));
    // Never "in use": the port was closed. The chip answers again after its session
    // timeout.
    Result again{};
    EXPECT_TRUE(counter::test::WaitFor(
        [&] {
            again = Run("flash --baud 57600 -p '" + sim.path() + "' '" + image.string() + "'");
            EXPECT_EQ(again.err.find("in use"), std::string::npos) << again.err;
            return again.status == 0;
        },
        milliseconds(30000)))
        << again.err;
    EXPECT_EQ(ReadFile(flash_).substr(0, 16384), ReadFile(image));
}

// A signal while the chip is identified, before the erase: the library stops, no
// erase reaches the chip, and the tool says the chip was not changed. The test is
// the chip on a pseudo-terminal and sends the signal before it answers the
// identity, so the reply is read only after the handler ran.
TEST_F(IspFlashCommand, AnInterruptWhileConnectingStopsBeforeTheErase) {
    using namespace counter::isp;
    const fs::path image = WriteImage("fw.bin", 2000);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        counter::test::Pty chip;
        ASSERT_TRUE(chip.ok());
        counter::test::Child child(
            {COUNTERCTL, "flash", "--baud", "57600", "-p", chip.path(), image.string()},
            {{"COUNTER_LANG", "en"}}, dir_, false);
        FrameParser parser(FrameKind::Command, 0xFFFF);
        std::string commands;
        const auto next = [&]() -> std::optional<Frame> {
            for (;;) {
                if (std::optional<Frame> frame = parser.Next()) {
                    commands += static_cast<char>(frame->command);
                    return frame;
                }
                const std::vector<std::uint8_t> bytes = chip.Receive(milliseconds(10000));
                if (bytes.empty()) {
                    return std::nullopt;
                }
                for (const std::uint8_t b : bytes) {
                    parser.Push(b);
                }
            }
        };
        std::optional<Frame> frame = next();
        ASSERT_TRUE(frame && frame->command == 'S') << child.Stderr();
        std::vector<std::uint8_t> reply;
        const std::uint8_t version[1] = {kProtocolVersion};
        AppendReply(reply, 'S', ReplyStatus::Ok, version);
        ASSERT_TRUE(chip.Send(reply));
        frame = next();
        ASSERT_TRUE(frame && frame->command == 'I') << commands << "\n" << child.Stderr();
        child.Signal(signal);
        reply.clear();
        AppendReply(reply, 'I', ReplyStatus::Ok, IdentityOf(kCounterChip));
        ASSERT_TRUE(chip.Send(reply));
        EXPECT_EQ(child.Wait(milliseconds(10000)), 9) << child.Stderr();
        // Whatever it wrote after the identity: never an erase.
        for (std::vector<std::uint8_t> rest = chip.Receive(milliseconds(200)); !rest.empty();
             rest = chip.Receive(milliseconds(200))) {
            for (const std::uint8_t b : rest) {
                parser.Push(b);
            }
        }
        while (parser.Next()) {
            commands += '?';
        }
        EXPECT_EQ(commands.find('E'), std::string::npos) << commands;
        EXPECT_EQ(commands.find('?'), std::string::npos) << "nothing after the identity";
        const std::string err = child.Stderr();
        EXPECT_NE(err.find("the chip was not changed"), std::string::npos) << err;
        EXPECT_EQ(err.find("left erased"), std::string::npos) << err;
        if (signal == SIGHUP) {
            EXPECT_NE(err.find("interrupted by SIGHUP"), std::string::npos) << err;
        }
    }
}

// A reader of the progress that goes away ends no flash: the lost output is no
// reason to cut the update short. The result line it could not take has a status of
// its own, since 1 means that nothing was sent.
TEST_F(IspFlashCommand, AClosedPipeOnStderrDoesNotEndTheFlash) {
    const fs::path image = WriteImage("fw.bin", 8000);
    const fs::path status = dir_ / "status";
    const Result r = counter::test::RunCommand(
        "{ env COUNTER_LANG=en COUNTER_LINK=sim COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" +
            flash_.string() + "' '" COUNTERCTL "' flash '" + image.string() +
            "' 2>&1; echo $? > '" + status.string() + "'; } | head -1",
        dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(status), "12\n");
    EXPECT_TRUE(ReadFile(flash_).substr(0, 8000) == ReadFile(image)) << "the image was written";
}

// Refused before the link opens: the simulated chip's flash file stays as it was.
TEST_F(IspFlashCommand, RefusesUnsafeImagesBeforeTheLinkOpens) {
    const std::string before(16384, '\x5A');
    ASSERT_TRUE(counter::test::WriteFile(flash_, before));
    struct Case {
        std::string name;
        std::string content;
        bool forceWrites;  // --force writes it as loaded
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty.bin", "", false, "empty"},
        {"empty.hex", ":00000001FF\n", false, "empty"},
        {"long.bin", std::string(20000, '\x33'), true, "3616 bytes dropped"},
        // One byte over the capacity is as cut as any other.
        {"over.bin", std::string(16385, '\x33'), true, "image cut to 16384 bytes, 1 bytes dropped"},
        {"cut.hex", ":04001000414200FF6A\n", true, "no end-of-file record"},
        // Intel HEX under a raw name: loaded raw, it would be the text.
        {"A6_V20.bin", ":04001000414200FF6A\n:00000001FF\n", true,
         "this looks like Intel HEX text; rename it to .hex"},
    };
    for (const Case& c : cases) {
        const fs::path file = folder_.Write(c.name, c.content);
        const Result r = Run("flash '" + file.string() + "'");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(ReadFile(flash_), before) << c.name << ": the chip was never touched";
        // --json and the log say the refusal too: no code, no phase, status 1.
        const fs::path log = dir_ / "refused.log";
        const Result json =
            Run("flash --json --log '" + log.string() + "' '" + file.string() + "'");
        EXPECT_EQ(json.status, 1) << c.name << "\n" << json.err;
        for (const std::string& record : {json.out, ReadFile(log)}) {
            for (const char* part : {"\"command\": \"flash\"", "\"code\": null", "\"status\": 1",
                                     "\"result\": \"refused\"", "\"phase\": null"}) {
                EXPECT_NE(record.find(part), std::string::npos) << c.name << ": " << part << "\n"
                                                                << record;
            }
            EXPECT_NE(record.find(c.reason), std::string::npos) << c.name << "\n" << record;
        }
        fs::remove(log);
        const Result forced = Run("flash --force '" + file.string() + "'");
        EXPECT_EQ(forced.status, c.forceWrites ? 0 : 1) << c.name << "\n" << forced.err;
        EXPECT_EQ(ReadFile(flash_) != before, c.forceWrites) << c.name;
        ASSERT_TRUE(counter::test::WriteFile(flash_, before));
    }
}

TEST_F(IspFlashCommand, FailedWritesOfTheOutputAreFailures) {
    const Result r = Run("chips > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace

// A port another program holds: the line says it is busy and who holds it, names the
// port once, and sends nobody to the cable.
TEST_F(IspFlashCommand, ABusyPortSaysWhoHoldsItNotTheCable) {
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const int held = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const fs::path image = WriteImage("A6_V12.bin", 600);
    for (const std::string& command : {"flash '" + image.string() + "'", std::string("identify")}) {
        const Result r = Run(command + " -p '" + sim.path() + "'");
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(sim.path() + " is busy: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("holds it"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(0xE9)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("plugged in"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(sim.path()), r.err.rfind(sim.path())) << "named once\n" << r.err;
    }
    const Result json = Run("flash --json -p '" + sim.path() + "' '" + image.string() + "'");
    EXPECT_NE(json.out.find("\"message\": \"" + sim.path() + " is busy: "), std::string::npos)
        << json.out;
    ::close(held);
    EXPECT_EQ(Run("identify -p '" + sim.path() + "'").status, 0) << "free again";
}

// The record lists the phases the library told, in order, as the lines on a pipe say
// them; a failure's end where it failed.
TEST_F(IspFlashCommand, TheRecordListsThePhasesAsTheyCame) {
    const fs::path image = WriteImage("A6_V12.bin", 3000);
    struct Case {
        std::string args;
        std::string env;
        const char* phases;
        bool freshChip;  // a chip that holds the image gets nothing written
    };
    const Case cases[] = {
        {"flash --json '" + image.string() + "'", "",
         R"("phases": ["connecting", "erasing", "programming", "verifying", "leaving", "done"])",
         false},
        {"verify --json '" + image.string() + "'", "",
         R"("phases": ["connecting", "verifying", "leaving", "done"])", false},
        {"flash --json '" + image.string() + "'", "",
         R"("phases": ["connecting", "erasing", "programming", "verifying", "leaving", "done"])",
         false},
        {"flash --json '" + image.string() + "'", "COUNTER_SIM_FAULT=verify:2",
         R"("phases": ["connecting", "erasing", "programming"])", true},
    };
    for (const Case& c : cases) {
        if (c.freshChip) {
            fs::remove(flash_);
        }
        const Result r = Run(c.args, c.env);
        EXPECT_NE(r.out.find(c.phases), std::string::npos) << c.args << "\n" << r.out;
    }
}
