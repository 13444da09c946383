// SPDX-License-Identifier: MIT
// counterctl verify, read and erase, and the rate every command syncs at, end to
// end: the binary against the in-process simulated counter with its flash in a file
// and against counter-sim on a pseudo-terminal, as a script would see them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "FirmwareImage.h"
#include "HexImageWriter.h"
#include "IspProtocol.h"
#include "Json.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using counter::test::ReadFile;
using Result = counter::test::CommandResult;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// out is one record line holding every part, each a run of its keys in their order.
void ExpectRecord(const std::string& out, std::initializer_list<std::string> parts) {
    EXPECT_EQ(out.rfind("{\"schema\": 3, \"time\": \"", 0), 0u) << out;
    EXPECT_EQ(Count(out, "\n"), 1u) << out;
    EXPECT_EQ(out.substr(out.size() < 2 ? 0 : out.size() - 2), "}\n") << out;
    for (const std::string& part : parts) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
}

class ChipCommands : public ::testing::Test {
  protected:
    fs::path WriteImage(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 13 + 7);
        }
        return folder_.Write(name, bytes);
    }

    // counterctl with the simulated counter (unless env names another link); env adds
    // or replaces variables.
    Result Run(const std::string& args, const std::string& env = "") const {
        return counter::test::RunCommand(
            "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG COUNTER_LANG=en COUNTER_LINK=sim "
            "COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" +
                flash_.string() + "' " + env + " '" COUNTERCTL "' " + args,
            dir_);
    }

    // The same in the test's folder, so that args may name its files relatively.
    Result RunInFolder(const std::string& args) const {
        return counter::test::RunCommand(
            "cd " + counter::test::ShellQuote(dir_) +
                " && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG COUNTER_LANG=en "
                "COUNTER_LINK=sim COUNTER_SIM_SPEED=100 COUNTER_SIM_FLASH='" +
                flash_.string() + "' '" COUNTERCTL "' " + args,
            dir_);
    }

    // The file name of the folder, quoted for the command line.
    std::string In(const std::string& name) const { return counter::test::ShellQuote(dir_ / name); }

    // Flips bit 0 of the simulated chip's flash byte at address.
    void FlipFlashByte(std::size_t address) const {
        std::string flash = ReadFile(flash_);
        ASSERT_GT(flash.size(), address);
        flash[address] = static_cast<char>(flash[address] ^ 1);
        ASSERT_TRUE(counter::test::WriteFile(flash_, flash));
    }

    // Files of the folder whose names hold part.
    std::vector<std::string> FilesNamed(const std::string& part) const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.find(part) != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

    const counter::test::TempDir folder_{"chip-commands"};
    const fs::path dir_ = folder_.path();
    const fs::path flash_ = dir_ / "flash.bin";
};

TEST_F(ChipCommands, FlashByDefaultThenVerifySaysSameAndAFlippedByteNamesItsBlock) {
    const fs::path image = WriteImage("A6_V12.bin", 7000);
    const Result flashed = Run("flash '" + image.string() + "'");
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_NE(flashed.err.find("connecting at 4800 baud\n"), std::string::npos) << flashed.err;
    EXPECT_EQ(flashed.err.find("no answer"), std::string::npos) << "no way back: " << flashed.err;

    const Result same = Run("verify '" + image.string() + "'");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "same\n");
    const Result sameJson = Run("verify --json '" + image.string() + "'");
    EXPECT_EQ(sameJson.status, 0) << sameJson.err;
    ExpectRecord(sameJson.out, {"\"command\": \"verify\"", "\"baud\": 57600, \"code\": \"0x00\"",
                                "\"status\": 0, \"result\": \"same\"",
                                "\"blocksDiffering\": 0, \"firstDiffering\": null, "
                                "\"blockSize\": 512, \"phases\": [\"connecting\", \"verifying\", "
                                "\"leaving\", \"done\"]}"});

    // Beyond the image the flash must be erased, as a flash leaves it: a byte there
    // differs too; inside it, the byte's block counts.
    FlipFlashByte(9000);
    const Result beyond = Run("verify '" + image.string() + "'");
    EXPECT_EQ(beyond.status, 10) << beyond.err;
    EXPECT_EQ(beyond.out, "different: 1 block of 512 bytes differs, at 0x2200\n");
    FlipFlashByte(1100);
    FlipFlashByte(6999);  // the last, partial block
    const Result differs = Run("verify '" + image.string() + "'");
    EXPECT_EQ(differs.status, 10) << differs.err;
    EXPECT_EQ(differs.out, "different: 3 blocks of 512 bytes differ, the first at 0x0400\n");
    const Result differsJson = Run("verify --json '" + image.string() + "'");
    EXPECT_EQ(differsJson.status, 10);
    ExpectRecord(differsJson.out,
                 {"\"code\": \"0xED\", \"message\": \"different: 3 blocks of 512 bytes differ, the "
                  "first at 0x0400\", \"status\": 10, \"result\": \"different\"",
                  "\"blocksDiffering\": 3, \"firstDiffering\": \"0x0400\", \"blockSize\": 512, "
                  "\"phases\": [\"connecting\", \"verifying\"]}"});
}

TEST_F(ChipCommands, VerifyRefusesWhatFlashRefusesBeforeTheLinkOpens) {
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty.bin", "", "empty"},
        {"cut.hex", ":04001000414200FF6A\n", "no end-of-file record"},
        {"long.bin", std::string(20000, '\x33'), "3616 bytes dropped"},
        {"A6_V20.bin", ":04001000414200FF6A\n:00000001FF\n",
         "this looks like Intel HEX text; rename it to .hex"},
    };
    for (const Case& c : cases) {
        const fs::path file = folder_.Write(c.name, c.content);
        const Result r = Run("verify '" + file.string() + "'", "COUNTER_LINK=serial:/nonexistent");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // --force compares what flash --force would write, HEX text under a raw name too:
    // a chip still blank differs from it.
    const fs::path hexText = dir_ / "A6_V20.bin";
    const Result forced = Run("verify --force '" + hexText.string() + "'");
    EXPECT_EQ(forced.status, 10) << forced.err;
    EXPECT_EQ(forced.out.rfind("different: 1 block", 0), 0u) << forced.out;
}

TEST_F(ChipCommands, ReadGivesTheFlashByteForByteRawAndAsHex) {
    const fs::path image = WriteImage("fw.bin", 5000);
    ASSERT_EQ(Run("flash '" + image.string() + "'").status, 0);
    const std::string flash = ReadFile(flash_);
    ASSERT_EQ(flash.size(), 16384u);

    const Result raw = Run("read '" + (dir_ / "back.bin").string() + "'");
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "");
    EXPECT_TRUE(ReadFile(dir_ / "back.bin") == flash);

    const Result hex = Run("read --json '" + (dir_ / "back.hex").string() + "'");
    EXPECT_EQ(hex.status, 0) << hex.err;
    ExpectRecord(
        hex.out,
        {"\"image\": {\"path\": \"" + (dir_ / "back.hex").string() + "\", \"absolute\": \"" +
             (dir_ / "back.hex").string() + "\", \"length\": 16384, \"checksum\": \"0x",
         "\"baud\": 57600", "\"result\": \"read\", \"phase\": \"done\"",
         "\"format\": \"hex\", \"phases\": [\"connecting\", \"reading\", \"leaving\", \"done\"]}"});
    const std::string text = ReadFile(dir_ / "back.hex");
    EXPECT_EQ(text.rfind(":10000000", 0), 0u) << "records of 16 bytes from address 0";
    EXPECT_EQ(text.substr(text.size() - 12), ":00000001FF\n");
    // Our own loader takes it back to the same image.
    counter::FirmwareImage loaded;
    ASSERT_TRUE(counter::LoadFirmwareFile(loaded, dir_ / "back.hex", 16384).Ok());
    EXPECT_TRUE(std::string(loaded.bytes.begin(), loaded.bytes.end()) == flash);
    if (std::system("objcopy --version >/dev/null 2>&1") == 0) {
        const Result objcopy = counter::test::RunCommand(
            "objcopy -I ihex -O binary " + counter::test::ShellQuote(dir_ / "back.hex") + " " +
                counter::test::ShellQuote(dir_ / "objcopy.bin"),
            dir_);
        EXPECT_EQ(objcopy.status, 0) << objcopy.err;
        EXPECT_TRUE(ReadFile(dir_ / "objcopy.bin") == flash);
    }

    // Standard output: raw unless --format says otherwise.
    const Result out = Run("-q read -");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == flash) << out.out.size() << " bytes";
    EXPECT_EQ(out.err, "");
    const Result outHex = Run("-q read --format hex -");
    EXPECT_TRUE(outHex.out == text) << outHex.out.size() << " bytes";
    Run("-q read --format raw '" + (dir_ / "raw.hex").string() + "'");
    EXPECT_TRUE(ReadFile(dir_ / "raw.hex") == flash);
    EXPECT_TRUE(FilesNamed(".part-").empty());
}

// A read that fails leaves an existing FILE as it was and no file of its own.
TEST_F(ChipCommands, AFailedReadLeavesTheOldFileAsItWas) {
    const fs::path old = folder_.Write("backup.bin", "the old backup");
    struct Case {
        std::string env;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"COUNTER_SIM_FAULT=no-answer", 4, "(0xE1)"},
        {"COUNTER_SIM_FAULT=version-1", 11, "cannot be read back"},
        {"COUNTER_LINK=serial:/nonexistent/tty", 3, "(0xE9)"},
    };
    for (const Case& c : cases) {
        const Result r = Run("read '" + old.string() + "'", c.env);
        EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.env << "\n" << r.err;
        EXPECT_EQ(ReadFile(old), "the old backup") << c.env;
        EXPECT_TRUE(FilesNamed(".part-").empty()) << c.env;
    }
    // A FILE that cannot be written is found before the chip is touched.
    const Result nowhere = Run("read '" + (dir_ / "missing" / "x.bin").string() + "'",
                               "COUNTER_LINK=serial:/nonexistent/tty");
    EXPECT_EQ(nowhere.status, 1) << nowhere.err;
    EXPECT_NE(nowhere.err.find("cannot write"), std::string::npos) << nowhere.err;
}

// read replaces a regular FILE's contents, never what FILE is: its mode stays, a
// symlink stays a link whose target gets the flash, and what has no contents to keep
// is written through; what cannot be is refused before the chip is touched.
TEST_F(ChipCommands, ReadKeepsWhatFileIs) {
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "unread").c_str(), 0600), 0);
    struct Refusal {
        const char* name;
        const char* says;
    };
    for (const Refusal& c :
         {Refusal{"folder", "Is a directory"}, Refusal{"unread", "a FIFO that no program reads"}}) {
        const Result r = Run("read " + In(c.name));
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("connecting"), std::string::npos) << c.name << ": nothing was sent";
    }

    ASSERT_EQ(Run("read " + In("plain.bin")).status, 0);
    const std::string flash = ReadFile(dir_ / "plain.bin");
    ASSERT_EQ(flash.size(), 16384u);

    const fs::path secret = folder_.Write("secret.bin", "old");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path target = folder_.Write("folder/target.bin", "old");
    fs::create_symlink("folder/target.bin", dir_ / "link.bin");
    fs::create_symlink("folder/new.bin", dir_ / "dangling.bin");
    for (const char* name : {"secret.bin", "link.bin", "dangling.bin"}) {
        const Result r = Run("read " + In(name));
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    }
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(ReadFile(secret) == flash);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "link.bin")));
    EXPECT_TRUE(ReadFile(target) == flash);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "dangling.bin")));
    EXPECT_TRUE(ReadFile(dir_ / "folder" / "new.bin") == flash);

    // Standard output as a file and as a pipe: the bytes reach what stdout is. Through
    // a link of the folder's to /dev/stdout, which a fault replaces instead.
    fs::create_symlink("/dev/stdout", dir_ / "to-stdout");
    const Result toFile = Run("-q read " + In("to-stdout"));
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_TRUE(toFile.out == flash) << toFile.out.size() << " bytes";
    const Result toPipe = Run("-q read " + In("to-stdout") + " | cat");
    EXPECT_EQ(toPipe.status, 0) << toPipe.err;
    EXPECT_TRUE(toPipe.out == flash) << toPipe.out.size() << " bytes";

    // A FIFO that a program reads (the pipe's buffer holds the whole flash).
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const int reader = open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Run("read " + In("fifo")).status, 0);
    std::string got(flash.size() + 1, '\0');
    const ssize_t n = read(reader, got.data(), got.size());
    close(reader);
    EXPECT_TRUE(n >= 0 && got.substr(0, static_cast<std::size_t>(n)) == flash) << n;
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "to-stdout")));

    // A character device: /dev/null's own numbers, made in the folder.
    if (mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        const Result r = Run("read " + In("null"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_character_file(dir_ / "null"));
    }
    EXPECT_TRUE(FilesNamed(".part-").empty());
}

TEST_F(ChipCommands, EraseLeavesEveryByteBlank) {
    const fs::path image = WriteImage("fw.bin", 3000);
    ASSERT_EQ(Run("flash '" + image.string() + "'").status, 0);
    const Result r = Run("erase");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "blank: the chip was erased and every byte reads 0xFF\n");
    EXPECT_TRUE(ReadFile(flash_) == std::string(16384, '\xFF'));
    const Result json = Run("erase --json");
    ExpectRecord(json.out, {"\"command\": \"erase\", \"attempt\": 1, \"chip\": {\"name\": "
                            "\"MG82FE216\"",
                            "\"image\": null, \"baud\": 57600, \"code\": \"0x00\"",
                            "\"status\": 0, \"result\": \"blank\", \"phase\": \"done\""});

    const Result failed = Run("erase --json", "COUNTER_SIM_FAULT=erase");
    EXPECT_EQ(failed.status, 5) << failed.err;
    ExpectRecord(failed.out,
                 {"\"code\": \"0xE7\"", "\"status\": 5, \"result\": \"failed\"", "\"detail\": \""});
}

// A version-1 bootloader is told apart from every other failure, and nothing of it
// is touched.
TEST_F(ChipCommands, AVersionOneChipCannotBeReadBack) {
    const fs::path image = WriteImage("fw.bin", 3000);
    ASSERT_EQ(Run("flash '" + image.string() + "'").status, 0);
    const std::string before = ReadFile(flash_);
    for (const std::string& command :
         {"verify '" + image.string() + "'", std::string("erase"), std::string("read -")}) {
        const Result r = Run(command, "COUNTER_SIM_FAULT=version-1");
        EXPECT_EQ(r.status, 11) << command << "\n" << r.err;
        EXPECT_NE(r.err.find("This chip cannot be read back: its bootloader speaks protocol "
                             "version 1. (0xEC)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_TRUE(ReadFile(flash_) == before) << command;
    }
}

// Every command wakes the chip at 4800 and moves on to 57600: a chip that takes the
// rate but is not heard there costs one note and the session goes on at 4800; --baud
// keeps its rate for the whole session, so no rate change is asked and there is
// nothing to go back from.
TEST_F(ChipCommands, AChipNotHeardAtTheFastRateIsGoneBackFromWithOneNote) {
    const fs::path image = WriteImage("fw.bin", 2000);
    const std::string lost = "COUNTER_SIM_FAULT=switch-lost";
    const std::string wentBack = "counterctl: no answer at 57600 baud; went back to 4800\n";
    for (const std::string& command :
         {"flash '" + image.string() + "'", std::string("identify"),
          "verify '" + image.string() + "'", "read '" + (dir_ / "back.bin").string() + "'",
          std::string("erase")}) {
        const Result r = Run(command, lost);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        EXPECT_EQ(Count(r.err, wentBack), 1u) << command << "\n" << r.err;
        EXPECT_EQ(Count(r.err, "no answer"), 1u) << command << "\n" << r.err;

        const Result fixed = Run(command + " --baud 4800", lost);
        EXPECT_EQ(fixed.status, 0) << command << "\n" << fixed.err;
        EXPECT_EQ(fixed.err.find("no answer"), std::string::npos) << command << "\n" << fixed.err;
    }
    // read ran after flash, over the way back.
    EXPECT_TRUE(ReadFile(dir_ / "back.bin").substr(0, 2000) == ReadFile(image));
    // The record has the rate the session ran at: 4800 after the way back, 57600 after
    // the move, 4800 when --baud kept it.
    struct Case {
        std::string args;
        std::string env;
        const char* baud;
    };
    for (const Case& c :
         {Case{"erase --json", lost, "\"baud\": 4800, \"code\": \"0x00\""},
          Case{"erase --json", "", "\"baud\": 57600, \"code\": \"0x00\""},
          Case{"erase --json --baud 4800", "", "\"baud\": 4800, \"code\": \"0x00\""},
          Case{"flash --json --baud 9600 '" + image.string() + "'", "",
               "\"baud\": 9600, \"code\": \"0x00\""}}) {
        const Result r = Run(c.args, c.env);
        ExpectRecord(r.out, {c.baud});
    }
    EXPECT_TRUE(ReadFile(flash_).substr(0, 2000) == ReadFile(image)) << "written at 9600";
    // The note is a note: -q silences it.
    const Result quiet = Run("-q identify", lost);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// A chip whose line takes no more than 4800 baud refuses the faster rate: the session
// stays at 4800 without a note, and a --baud above it finds no chip.
TEST_F(ChipCommands, AChipThatTakesOnlyTheSlowRateStaysThereSilently) {
    const std::string slowChip = "COUNTER_SIM_FAULT=maxbaud:4800";
    const Result r = Run("identify", slowChip);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectRecord(Run("erase --json", slowChip).out,
                 {"\"baud\": 4800, \"code\": \"0x00\"", "\"result\": \"blank\""});
    const Result fixed = Run("identify --baud 57600", slowChip);
    EXPECT_EQ(fixed.status, 4) << fixed.err;
    EXPECT_NE(fixed.err.find("(0xE1)"), std::string::npos) << fixed.err;
    EXPECT_EQ(fixed.err.find("went back"), std::string::npos) << fixed.err;
}

TEST_F(ChipCommands, ServesCounterSimOnAPseudoTerminal) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "50"}};
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const std::string port = " -p '" + sim.path() + "' ";
    const fs::path image = WriteImage("A6_V12.bin", 6000);
    const Result flashed = Run("flash" + port + "'" + image.string() + "'");
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_NE(flashed.err.find("connecting at 4800 baud"), std::string::npos) << flashed.err;
    const Result same = Run("verify --json" + port + "'" + image.string() + "'");
    EXPECT_EQ(same.status, 0) << same.err;
    ExpectRecord(same.out, {"\"baud\": 57600, \"code\": \"0x00\"", "\"result\": \"same\""});
    const Result read = Run("read" + port + "'" + (dir_ / "back.hex").string() + "'");
    EXPECT_EQ(read.status, 0) << read.err;
    counter::FirmwareImage loaded;
    ASSERT_TRUE(counter::LoadFirmwareFile(loaded, dir_ / "back.hex", 16384).Ok());
    EXPECT_EQ(std::string(loaded.bytes.begin(), loaded.bytes.end()).substr(0, 6000),
              ReadFile(image));
    const Result erased = Run("erase" + port);
    EXPECT_EQ(erased.status, 0) << erased.err;
    // counter-sim saves its flash when the session ends.
    EXPECT_TRUE(counter::test::WaitFor([&] {
        return ReadFile(flash_) == std::string(16384, '\xFF');
    })) << "the flash file is blank";
}

// Over a real line the way back waits for the chip's own return after 500 ms.
TEST_F(ChipCommands, CounterSimNotHeardAtTheFastRateIsFlashedAfterTheWayBack) {
    const counter::test::ScopedEnv env{{"COUNTER_SIM_FLASH", flash_.string()},
                                       {"COUNTER_SIM_SPEED", "50"},
                                       {"COUNTER_SIM_FAULT", "switch-lost"}};
    counter::test::CounterSimProcess sim;
    ASSERT_FALSE(sim.path().empty());
    const fs::path image = WriteImage("fw.bin", 2000);
    const Result r = Run("flash -p '" + sim.path() + "' '" + image.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "counterctl: no answer at 57600 baud; went back to 4800\n"), 1u)
        << r.err;
    const Result fixed = Run("verify --baud 4800 -p '" + sim.path() + "' '" + image.string() + "'");
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.err.find("went back"), std::string::npos) << fixed.err;
}

// Every --json object stays one JSON line when a file name or a port holds a
// backslash (a Windows path) or a control character: the file read to, and the
// link's reason of a failure, which names the port.
TEST_F(ChipCommands, JsonStringsEscapeBackslashesAndControlCharacters) {
    const std::string name = "C:\\fw\\tab\there.bin";  // C:\fw\tab<TAB>here.bin
    const std::string quoted = "\"" + dir_.string() + "/$(printf 'C:\\\\fw\\\\tab\\there.bin')\"";
    const Result read = Run("read --json " + quoted);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("/C:\\\\fw\\\\tab\\u0009here.bin\""), std::string::npos) << read.out;
    EXPECT_TRUE(fs::exists(dir_ / name));
    // A name whose bytes are no UTF-8 (Linux takes any): U+FFFD in the record, which
    // stays JSON for a strict parser.
    const Result odd = Run("read --json \"" + dir_.string() + "/$(printf 'fw\\377.bin')\"");
    EXPECT_EQ(odd.status, 0) << odd.err;
    EXPECT_NE(odd.out.find("/fw\xEF\xBF\xBD.bin\""), std::string::npos) << odd.out;
    EXPECT_EQ(odd.out.find('\xFF'), std::string::npos);

    const fs::path image = WriteImage("fw.bin", 600);
    const std::string port = "\"$(printf '/nonexistent/a\\\\b\\001')\"";
    for (const std::string& command :
         {"verify --json '" + image.string() + "'", std::string("read --json out.bin"),
          std::string("erase --json")}) {
        const Result r = Run(command + " -p " + port);
        EXPECT_EQ(r.status, 3) << command << "\n" << r.err;
        ExpectRecord(r.out, {"\"result\": \"failed\""});
        EXPECT_NE(r.out.find("/nonexistent/a\\\\b\\u0001"), std::string::npos) << command << "\n"
                                                                               << r.out;
        EXPECT_EQ(r.out.find('\x01'), std::string::npos) << command;
        EXPECT_EQ(r.out.find("a\\b"), std::string::npos) << "every backslash escaped";
    }
}

TEST_F(ChipCommands, CommandLineOfTheNewCommands) {
    struct Case {
        const char* args;
        int status;
        const char* shows;  // in the output, or on stderr for a refusal
    };
    const Case cases[] = {
        {"verify --help", 0, "10  the chip does not hold the image: some blocks differ (0xED)"},
        {"verify --help", 0, "11  this chip cannot be read back"},
        {"read --help", 0, "- for standard output"},
        {"erase --help", 0, "5  the erase failed or the chip is not blank after it (0xE7)"},
        {"--help", 0, "10  verify: the chip does not hold the image"},
        {"--help", 0, "11  verify, read, erase: this chip cannot be read back"},
        {"flash --help", 0, "(default: the chip is woken at 4800 and the session moves to 57600"},
        {"--help", 0, "COUNTER_ISP_RATE"},
        {"read --json -", 2, "name a FILE instead of -"},
        {"read --format ihex x.bin", 2, "ihex"},
        {"verify", 2, "FILE is required"},
        {"erase --baud 115200", 2, "115200"},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args, "COUNTER_LINK=serial:/nonexistent");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        const std::string& shown = c.status == 0 ? r.out : r.err;
        EXPECT_NE(shown.find(c.shows), std::string::npos) << c.args << "\n" << shown;
    }
}

// --tag goes into every record of the run, also a refusal's, in the order given and
// the last VALUE of a KEY given again; the image's path from the root stands beside
// the path as given, its folder resolved as the system resolves it.
TEST_F(ChipCommands, TagsAndTheImagesAbsolutePathTraceTheUnit) {
    const fs::path image = WriteImage("A6_V12.bin", 3000);
    const fs::path root = fs::canonical(dir_);
    // sub/.. is where the link leads, not dir_ again: a lexical clean-up misses that.
    fs::create_directories(dir_ / "elsewhere" / "deep");
    fs::copy_file(image, dir_ / "elsewhere" / "A6_V12.bin");
    fs::create_directory_symlink(dir_ / "elsewhere" / "deep", dir_ / "sub");
    fs::create_symlink("A6_V12.bin", dir_ / "current.bin");
    const std::string tags = " --tag serial=SN-0042 --tag 'operator=Zhāng Wei' --tag serial=SN-43 ";
    const std::string tail = R"(, "tags": {"serial": "SN-43", "operator": "Zhāng Wei"}})"
                             "\n";
    struct Case {
        std::string args;
        std::string image;  // the image object's beginning; empty for none
    };
    const Case cases[] = {
        {"flash --json" + tags + "sub/../A6_V12.bin",
         R"("image": {"path": "sub/../A6_V12.bin", "absolute": ")" +
             (root / "elsewhere" / "A6_V12.bin").string() + R"(", "length": 3000,)"},
        {"verify --json" + tags + "./current.bin",
         R"("image": {"path": "./current.bin", "absolute": ")" + (root / "current.bin").string() +
             R"(", "length": 3000,)"},
        {"identify --json" + tags, R"("image": null)"},
        {"erase --json" + tags, R"("image": null)"},
        {"read --json" + tags + "back.bin",
         R"("image": {"path": "back.bin", "absolute": ")" + (root / "back.bin").string() + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = RunInFolder("--quiet " + c.args + " --log units.jsonl");
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectRecord(r.out, {c.image});
        ASSERT_GT(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
    // The log holds the same records; read to standard output has no file to name.
    const Result out = RunInFolder("-q read --log units.jsonl --tag k=v -");
    EXPECT_EQ(out.status, 0) << out.err;
    const std::string logged = ReadFile(dir_ / "units.jsonl");
    EXPECT_EQ(Count(logged, tail), std::size(cases));
    const std::string last = logged.substr(logged.rfind('\n', logged.size() - 2) + 1);
    EXPECT_NE(last.find(R"("image": {"path": "-", "absolute": null, "length": 16384,)"),
              std::string::npos)
        << last;
    const std::string oneTag = R"(, "tags": {"k": "v"}})"
                               "\n";
    EXPECT_EQ(last.substr(last.size() - oneTag.size()), oneTag);

    // A refusal before the link opens is of the run too.
    folder_.Write("empty.bin", "");
    const Result refused = RunInFolder("flash --json --tag serial=SN-44 empty.bin");
    EXPECT_EQ(refused.status, 1) << refused.err;
    ExpectRecord(refused.out, {R"("result": "refused")", R"(, "tags": {"serial": "SN-44"}})"});
}

// A bad --tag is a usage error before anything is opened or sent, for one port and for
// several.
TEST_F(ChipCommands, ABadTagIsRefusedBeforeAnythingIsSent) {
    const fs::path image = WriteImage("A6_V12.bin", 3000);
    ASSERT_EQ(RunInFolder("-q flash A6_V12.bin").status, 0);
    const std::string flashed = ReadFile(flash_);
    const std::string value257(257, 'v');
    for (const std::string& args :
         {std::string("erase --tag 'bad key=1'"), std::string("flash --tag =x A6_V12.bin"),
          std::string("verify --tag serial A6_V12.bin"),
          std::string("identify --tag k=") + value257,
          std::string("read --tag k=$(printf '\\377') back.bin"),
          std::string("erase -p sim -p all --tag k/x=1")}) {
        SCOPED_TRACE(args);
        const Result r = RunInFolder(args + " --log units.jsonl");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--tag: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir_ / "units.jsonl"));
        EXPECT_FALSE(fs::exists(dir_ / "back.bin"));
    }
    EXPECT_TRUE(ReadFile(flash_) == flashed);
}

// Reads every line of log as JSON with python3 and checks the keys of contract order;
// prints one line per record, "command result status attempt sha256-ok", or the fault.
class UnitRecords : public ChipCommands {
  protected:
    void SetUp() override {
        if (std::system("python3 -c 'import json, hashlib' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no python3 to read the records with";
        }
    }

    // One line per record: command, result, status, attempt, and for a record with an
    // image whether its checksum and SHA-256 are those of the bytes of its path.
    std::string Summary(const fs::path& log) const {
        const fs::path script = dir_ / "records.py";
        counter::test::WriteFile(script, R"(import json, hashlib, re, sys
keys = ["schema", "time", "host", "port", "resolved", "command", "attempt", "chip", "image", "baud",
        "code", "message", "status", "result", "phase", "seconds", "version", "station"]
for line in open(sys.argv[1], encoding="utf-8").read().split("\n")[:-1]:
    r = json.loads(line)
    if list(r)[:len(keys)] != keys or r["schema"] != 3 or r["station"] is not None:
        print("keys", list(r)); continue
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r["time"]):
        print("time", r["time"]); continue
    image = ""
    if r["image"] is not None:
        data = open(r["image"]["path"], "rb").read()
        ok = (r["image"]["length"] == len(data) and
              r["image"]["sha256"] == hashlib.sha256(data).hexdigest() and
              r["image"]["checksum"] == "0x%04X" % (sum(data) & 0xFFFF))
        image = " image-ok" if ok else " image-wrong"
    chip = " " + r["chip"]["name"] if r["chip"] else " no-chip"
    print(r["command"], r["result"], r["status"], r["attempt"], r["phase"] + chip + image)
)");
        const Result r = counter::test::RunCommand(
            "python3 " + counter::test::ShellQuote(script) + " " + counter::test::ShellQuote(log),
            dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(UnitRecords, TheLogHoldsOneRecordPerAttemptOfEveryCommand) {
    const fs::path image = WriteImage("A6_V12.bin", 5000);
    const std::string log = " --log '" + (dir_ / "units.jsonl").string() + "' ";
    const std::string file = " '" + image.string() + "'";
    EXPECT_EQ(Run("flash" + log + file).status, 0);
    EXPECT_EQ(Run("verify" + log + file).status, 0);
    EXPECT_EQ(Run("identify" + log).status, 0);
    EXPECT_EQ(Run("read" + log + "'" + (dir_ / "back.bin").string() + "'").status, 0);
    EXPECT_EQ(Run("erase" + log).status, 0);
    EXPECT_EQ(Run("verify" + log + file).status, 10);
    EXPECT_EQ(Run("flash" + log + file, "COUNTER_SIM_FAULT=no-answer").status, 4);
    EXPECT_EQ(Run("erase" + log, "COUNTER_SIM_FAULT=erase").status, 5);
    EXPECT_EQ(Summary(dir_ / "units.jsonl"),
              "flash written 0 1 done MG82FE216 image-ok\n"
              "verify same 0 1 done MG82FE216 image-ok\n"
              "identify identified 0 1 done MG82FE216\n"
              "read read 0 1 done MG82FE216 image-ok\n"
              "erase blank 0 1 done MG82FE216\n"
              "verify different 10 1 verifying MG82FE216 image-ok\n"
              "flash failed 4 1 connecting no-chip image-ok\n"
              "erase failed 5 1 erasing MG82FE216\n");
    // --json prints the same object as the log's last line.
    const Result json = Run("identify --json" + log);
    const std::string logged = ReadFile(dir_ / "units.jsonl");
    EXPECT_EQ(logged.substr(logged.rfind('\n', logged.size() - 2) + 1), json.out);
}

// Several processes appending to one log at once: every line whole and valid, however
// their writes fall.
TEST_F(UnitRecords, ProcessesAppendingToOneLogAtOnceKeepEveryLineWhole) {
    const std::string log = (dir_ / "shared.jsonl").string();
    std::string loop =
        "for i in 1 2 3 4 5 6 7 8; do env COUNTER_LANG=en COUNTER_LINK=sim "
        "COUNTER_SIM_SPEED=100 '" COUNTERCTL "' -q identify --log '" +
        log + "' >/dev/null; done";
    const Result r =
        counter::test::RunCommand("(" + loop + ") & (" + loop + ") & (" + loop + ") & wait", dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Summary(log), [] {
        std::string expected;
        for (int i = 0; i < 24; ++i) {
            expected += "identify identified 0 1 done MG82FE216\n";
        }
        return expected;
    }());
}

// The log is there before the chip is touched; a result that cannot be reported once
// the chip was changed has its own status, so 1 still means nothing was sent.
TEST_F(ChipCommands, ALostLogOrStdoutSaysWhatTheChipHolds) {
    const fs::path image = WriteImage("fw.bin", 3000);
    const std::string file = " '" + image.string() + "'";
    const Result unopened = Run("flash --log '" + (dir_ / "no" / "log").string() + "'" + file);
    EXPECT_EQ(unopened.status, 1) << unopened.err;
    EXPECT_NE(unopened.err.find("cannot open the log"), std::string::npos) << unopened.err;
    EXPECT_FALSE(fs::exists(flash_)) << "nothing was sent";

    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"flash" + file + " >/dev/full", 12, "; the chip was updated"},
        {"flash --json" + file + " >/dev/full", 12, "; the chip was updated"},
        {"flash --log /dev/full" + file, 12, "/dev/full: cannot write to the log"},
        {"erase >/dev/full", 12, "; the chip was updated"},
        {"erase --log /dev/full", 12, "; the chip was updated"},
        {"identify >/dev/full", 1, "cannot write to standard output"},
        {"identify --log /dev/full", 1, "cannot write to the log"},
        {"read --log /dev/full " + In("logged.bin"), 12, "logged.bin was written"},
        {"read --json " + In("printed.bin") + " >/dev/full", 12, "printed.bin was written"},
    };
    for (const Case& c : cases) {
        fs::remove(flash_);
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_EQ(ReadFile(dir_ / "logged.bin").size(), 16384u) << "saved all the same";
    EXPECT_EQ(ReadFile(dir_ / "printed.bin").size(), 16384u) << "saved all the same";
    const Result flashed = Run("flash >/dev/full" + file);
    EXPECT_TRUE(ReadFile(flash_).substr(0, 3000) == ReadFile(image)) << "written all the same";
}

// A stdout whose reader went away (| head, a closed log viewer) fails the report as
// a full disk does, with flash's statuses, instead of ending the process by SIGPIPE
// before it could say what the chip holds. The reader is closed before the command
// starts, so its first write meets the closed pipe.
TEST_F(ChipCommands, AStdoutWhoseReaderWentAwayIsAFailedReport) {
    const fs::path image = WriteImage("fw.bin", 3000);
    const std::string file = " '" + image.string() + "'";
    ASSERT_EQ(Run("flash" + file).status, 0);
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"verify" + file, 1, "cannot write to standard output: Broken pipe"},
        {"identify --json", 1, "cannot write to standard output: Broken pipe"},
        {"read -", 1, "cannot write to standard output: Broken pipe"},
        {"erase", 12, "cannot write to standard output: Broken pipe; the chip was updated"},
        {"erase --json", 12, "cannot write to standard output: Broken pipe; the chip was updated"},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        const Result r = Run(c.args + " >&" + std::to_string(ends[1]));
        close(ends[1]);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
}

// A record that does not all fit (a full disk; here the file size limit) is cut back
// to where it began, so the next record starts a line of its own.
TEST_F(ChipCommands, ALogRecordCutShortIsTakenBackWhole) {
    const std::string before = "{\"before\": \"" + std::string(1000, 'x') + "\"}\n";
    const fs::path log = folder_.Write("units.jsonl", before);
    const std::string command = "identify --log " + In("units.jsonl");
    const int status = counter::test::InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = before.size() + 100;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 99;
        }
        return Run(command).status;
    });
    ASSERT_NE(status, 99) << "no file size limit";
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadFile(dir_ / "stderr").find("only part of the line was written"),
              std::string::npos)
        << ReadFile(dir_ / "stderr");
    EXPECT_EQ(ReadFile(log), before);

    EXPECT_EQ(Run(command).status, 0);
    const std::string after = ReadFile(log);
    ASSERT_EQ(after.rfind(before, 0), 0u) << after;
    ExpectRecord(after.substr(before.size()), {"\"command\": \"identify\""});
}

// In a folder that every user may write to (sticky, like /tmp), --log takes only a
// regular file of this user's, as the records of interrupted sessions do: another
// user's symlink or a FIFO planted there is refused before anything is sent.
// Elsewhere a link is followed as before.
TEST_F(ChipCommands, ALogInASharedFolderIsARegularFileOfOurOwn) {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path target = folder_.Write("target.jsonl", "");
    fs::create_symlink(target, shared / "link.jsonl");
    if (lchown((shared / "link.jsonl").c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "no other user to give the link to";
    }
    ASSERT_EQ(mkfifo((shared / "fifo.jsonl").c_str(), 0666), 0);
    // Read, so that a log that took the FIFO would write to it instead of waiting.
    const int reader = open((shared / "fifo.jsonl").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const char* name : {"link.jsonl", "fifo.jsonl"}) {
        const Result r = Run("identify --log " + In(std::string("shared/") + name));
        EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
        EXPECT_NE(r.err.find("only a regular file of this user's is taken; nothing was sent"),
                  std::string::npos)
            << name << "\n"
            << r.err;
        EXPECT_EQ(r.err.find("connecting"), std::string::npos) << name << "\n" << r.err;
    }
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0) << "nothing reached the FIFO";
    close(reader);
    EXPECT_EQ(ReadFile(target), "");

    EXPECT_EQ(Run("identify --log " + In("shared/own.jsonl")).status, 0);
    ExpectRecord(ReadFile(shared / "own.jsonl"), {"\"command\": \"identify\""});
    fs::create_symlink(target, dir_ / "link.jsonl");
    EXPECT_EQ(Run("identify --log " + In("link.jsonl")).status, 0);
    ExpectRecord(ReadFile(target), {"\"command\": \"identify\""});
}

TEST_F(ChipCommands, SkipSameWritesNothingWhenTheChipHoldsTheImage) {
    const fs::path image = WriteImage("fw.bin", 4000);
    const std::string file = " '" + image.string() + "'";
    ASSERT_EQ(Run("flash" + file).status, 0);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(flash_, old);

    const Result skipped = Run("flash --skip-same" + file);
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.out, "already holds this image\n");
    EXPECT_EQ(skipped.err.find("erasing"), std::string::npos) << skipped.err;
    EXPECT_TRUE(fs::last_write_time(flash_) == old) << "the flash file was not written";
    ExpectRecord(Run("flash --skip-same --json" + file).out,
                 {"\"code\": \"0x00\", \"message\": \"already holds this image\", \"status\": 0, "
                  "\"result\": \"skipped\""});
    EXPECT_TRUE(fs::last_write_time(flash_) == old);

    // A chip that differs is flashed; one that cannot be compared too, after a note.
    FlipFlashByte(100);
    const Result differs = Run("flash --skip-same --json" + file);
    EXPECT_EQ(differs.status, 0) << differs.err;
    ExpectRecord(differs.out, {"\"result\": \"written\""});
    EXPECT_TRUE(ReadFile(flash_).substr(0, 4000) == ReadFile(image));
    // Old code past the image's end is what a flash erases: such a chip is written.
    FlipFlashByte(4010);
    const Result beyond = Run("flash --skip-same --json" + file);
    EXPECT_EQ(beyond.status, 0) << beyond.err;
    ExpectRecord(beyond.out, {"\"result\": \"written\""});
    EXPECT_EQ(ReadFile(flash_).substr(4000, 16), std::string(16, '\xFF'));
    FlipFlashByte(200);
    const Result oldChip = Run("flash --skip-same" + file, "COUNTER_SIM_FAULT=version-1");
    EXPECT_EQ(oldChip.status, 0) << oldChip.err;
    EXPECT_NE(oldChip.err.find("cannot be checked against the image"), std::string::npos)
        << oldChip.err;
    EXPECT_TRUE(ReadFile(flash_).substr(0, 4000) == ReadFile(image)) << "written";
    // A check that finds no chip fails as flash would.
    const Result none = Run("flash --skip-same --baud 57600" + file, "COUNTER_SIM_FAULT=no-answer");
    EXPECT_EQ(none.status, 4) << none.err;
    EXPECT_NE(none.err.find("(0xE1)"), std::string::npos) << none.err;
}

}  // namespace

// Ctrl-C while read runs: the call stops at its next wait, the file beside FILE goes,
// the attempt is logged as interrupted and the status is the interrupt's. Sent once
// the read has begun (its phase line), so it lands in the call however fast it runs.
TEST_F(ChipCommands, AnInterruptedReadWritesNothingAndLogsIt) {
    const fs::path log = dir_ / "units.log";
    const fs::path out = dir_ / "backup.bin";
    fs::create_directory(dir_ / "child");
    counter::test::Child read({COUNTERCTL, "read", "--log", log.string(), out.string()},
                              {{"COUNTER_LANG", "en"},
                               {"COUNTER_LINK", "sim"},
                               {"COUNTER_SIM_SPEED", "0.5"},
                               {"COUNTER_SIM_FLASH", flash_.string()}},
                              dir_ / "child", false);
    ASSERT_TRUE(
        counter::test::WaitFor([&] { return read.Stderr().find("reading\n") != std::string::npos; },
                               std::chrono::milliseconds(20000)))
        << read.Stderr();
    read.Signal(SIGINT);
    EXPECT_EQ(read.Wait(std::chrono::milliseconds(20000)), 9) << read.Stderr();
    EXPECT_NE(read.Stderr().find("interrupted by Ctrl-C: closing the link"), std::string::npos)
        << read.Stderr();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(FilesNamed("backup").empty()) << "no file left beside it";
    ExpectRecord(ReadFile(log), {"\"command\": \"read\"", "\"status\": 9",
                                 "\"result\": \"interrupted\", \"phase\": \"reading\""});
}

// A --log FIFO that no program reads holds the command before the chip is touched,
// as a blocking open did, but a stop now ends the wait: the command ends as
// interrupted before its first frame and the chip is as it was. The stop is sent
// once the command says it waits. flash takes SIGTERM, which used to restart its open.
TEST_F(ChipCommands, AStopWhileTheLogWaitsForAReaderLeavesTheChipAsItWas) {
    const fs::path image = WriteImage("fw.bin", 3000);
    ASSERT_EQ(Run("flash '" + image.string() + "'").status, 0);
    const std::string before = ReadFile(flash_);
    const fs::path fifo = dir_ / "log.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {
        {{"erase"}, SIGINT},
        {{"verify", image.string()}, SIGINT},
        {{"read", (dir_ / "back.bin").string()}, SIGINT},
        {{"flash", image.string()}, SIGTERM},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{COUNTERCTL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--log", fifo.string()});
        const fs::path childDir = dir_ / ("run-" + c.args[0]);
        fs::create_directory(childDir);
        counter::test::Child child(argv,
                                   {{"COUNTER_LANG", "en"},
                                    {"COUNTER_LINK", "sim"},
                                    {"COUNTER_SIM_SPEED", "100"},
                                    {"COUNTER_SIM_FLASH", flash_.string()}},
                                   childDir, false);
        ASSERT_TRUE(counter::test::WaitFor([&] {
            return child.Stderr().find(": waiting for a program to read the log") !=
                   std::string::npos;
        })) << c.args[0]
            << "\n"
            << child.Stderr();
        child.Signal(c.signal);
#if defined(__SANITIZE_THREAD__)
        // Under the thread sanitizer a signal that comes during this wait is now and
        // then never handed to the handler (a second one is; the release and address
        // builds take the first every time): sent again each second, so the test holds
        // what the command does, not what the runtime does.
        for (int again = 0; again < 10 && !child.Wait(std::chrono::milliseconds(1000)); ++again) {
            child.Signal(c.signal);
        }
#endif
        EXPECT_EQ(child.Wait(std::chrono::milliseconds(10000)), 9) << c.args[0] << "\n"
                                                                   << child.Stderr();
        EXPECT_NE(child.Stderr().find("interrupted before the link was opened; the chip was not "
                                      "touched"),
                  std::string::npos)
            << child.Stderr();
        EXPECT_EQ(child.Stderr().find("connecting"), std::string::npos) << child.Stderr();
        EXPECT_TRUE(ReadFile(flash_) == before) << c.args[0];
    }
    EXPECT_FALSE(fs::exists(dir_ / "back.bin"));
    EXPECT_TRUE(FilesNamed(".part-").empty());
}

namespace {

// The line between counterctl and counter-sim, with the test standing on it: every
// byte of the host reaches the chip, but the chip's bytes reach the host only until
// the host's erase frame has gone by. From EraseSent() on, the erase is on its way to
// the chip and the host waits for an answer that never comes, for the chip's longest
// erase and a second try, so a stop sent then lands after the erase went out.
class HeldErase {
  public:
    explicit HeldErase(const std::string& chipPath) {
        host_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (host_ < 0 || grantpt(host_) != 0 || unlockpt(host_) != 0 ||
            ptsname_r(host_, name, sizeof name) != 0) {
            return;
        }
        path_ = name;
        // Held open, so the master never reads as hung up while counterctl is not
        // there yet; raw, so nothing the chip sends is echoed back to it.
        hostSide_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        chip_ = open(chipPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        for (const int fd : {hostSide_, chip_}) {
            termios line{};
            tcgetattr(fd, &line);
            cfmakeraw(&line);
            // The rate counter-sim's chip hears the host at; the host keeps it for the
            // whole session (--baud 4800).
            cfsetspeed(&line, B4800);
            tcsetattr(fd, TCSANOW, &line);
        }
        relay_ = std::thread([this] { Relay(); });
    }
    ~HeldErase() {
        done_.store(true);
        if (relay_.joinable()) {
            relay_.join();
        }
        for (const int fd : {host_, hostSide_, chip_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    HeldErase(const HeldErase&) = delete;
    HeldErase& operator=(const HeldErase&) = delete;

    // The port counterctl is given; empty when the line could not be made.
    std::string path() const { return hostSide_ >= 0 && chip_ >= 0 ? path_ : std::string(); }
    bool EraseSent() const { return eraseSent_.load(); }

  private:
    void Relay() {
        counter::isp::FrameParser commands(counter::isp::FrameKind::Command, 4096);
        std::array<std::uint8_t, 4096> bytes{};
        while (!done_.load()) {
            pollfd ends[2] = {{host_, POLLIN, 0}, {chip_, POLLIN, 0}};
            if (poll(ends, 2, 20) <= 0) {
                continue;
            }
            if ((ends[0].revents & POLLIN) != 0) {
                const ssize_t n = read(host_, bytes.data(), bytes.size());
                for (ssize_t i = 0; i < n; ++i) {
                    commands.Push(bytes[static_cast<std::size_t>(i)]);
                }
                if (n > 0 && write(chip_, bytes.data(), static_cast<std::size_t>(n)) != n) {
                    return;
                }
                while (const auto frame = commands.Next()) {
                    if (frame->command == static_cast<std::uint8_t>(counter::isp::Command::Erase)) {
                        eraseSent_.store(true);
                    }
                }
            }
            if ((ends[1].revents & POLLIN) != 0) {
                const ssize_t n = read(chip_, bytes.data(), bytes.size());
                if (n > 0 && !eraseSent_.load() &&
                    write(host_, bytes.data(), static_cast<std::size_t>(n)) != n) {
                    return;
                }
            }
        }
    }

    int host_ = -1;
    int hostSide_ = -1;
    int chip_ = -1;
    std::string path_;
    std::atomic<bool> done_{false};
    std::atomic<bool> eraseSent_{false};
    std::thread relay_;
};

// Six counters flashed at once append to one log, a seventh run finds a chip that
// differs, and the log ends in a line of garbage and a record cut off mid-write:
// summary counts every record, whatever order the processes wrote in.
TEST_F(ChipCommands, SummaryCountsALogThatSeveralProcessesWroteAtOnce) {
    WriteImage("A6_V12.bin", 3000);
    WriteImage("A6_V13.bin", 2000);
    std::string runs;
    for (int i = 1; i <= 6; ++i) {
        runs += "COUNTER_SIM_FLASH=flash" + std::to_string(i) +
                ".bin '" COUNTERCTL "' -q flash --tag batch=B1 --tag serial=SN" +
                std::to_string(i) + " --log units.jsonl A6_V12.bin >/dev/null & ";
    }
    const Result flashed = counter::test::RunCommand(
        "cd " + counter::test::ShellQuote(dir_) +
            " || exit 1; export COUNTER_LANG=en COUNTER_LINK=sim COUNTER_SIM_SPEED=1000; " + runs +
            "wait; COUNTER_SIM_FLASH=flash1.bin '" COUNTERCTL
            "' -q verify --log units.jsonl A6_V13.bin",
        dir_);
    ASSERT_EQ(flashed.status, 10) << flashed.err;
    std::string log = ReadFile(dir_ / "units.jsonl");
    ASSERT_EQ(Count(log, "\n"), 7u) << log;
    log += "\x01garbage\n" + log.substr(0, 120);
    ASSERT_TRUE(counter::test::WriteFile(dir_ / "units.jsonl", log));

    const Result json = RunInFolder("summary --json units.jsonl");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const counter::cli::Json out = counter::cli::Json::parse(json.out);
    EXPECT_EQ(out["records"], 7);
    EXPECT_EQ(out["badLines"], 2);
    EXPECT_EQ(out["firstBadLines"].dump(),
              R"([{"file":"units.jsonl","line":8,"reason":"not JSON"},)"
              R"({"file":"units.jsonl","line":9,"reason":"cut short"}])");
    EXPECT_EQ(out["results"].dump(), R"({"written":6,"different":1})");
    EXPECT_EQ(out["statuses"].dump(), R"({"0":6,"10":1})");
    EXPECT_EQ(out["ports"].dump(),
              R"([{"port":"auto","records":7,"results":{"written":6,"different":1}}])");
    ASSERT_EQ(out["images"].size(), 2u);
    EXPECT_EQ(out["images"][0]["records"], 6);
    EXPECT_EQ(out["images"][0]["paths"].dump(), R"(["A6_V12.bin"])");
    EXPECT_EQ(out["tags"][0].dump(), R"({"tag":"batch=B1","records":6})");
    EXPECT_EQ(out["tags"].size(), 7u);
    EXPECT_EQ(out["failedUnits"], 1);
    EXPECT_EQ(out["failed"][0]["command"], "verify");
    EXPECT_LE(out["first"].get<std::string>(), out["last"].get<std::string>());

    // The same log on standard input, as text; a LOG that cannot be opened is a
    // failure that prints no summary of the others.
    const Result text = RunInFolder("summary - < units.jsonl");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("records: 7 in 1 file (layout 3: 7)\nbad lines: 2 (-:8 not JSON; "
                             "-:9 cut short)\n",
                             0),
              0u)
        << text.out;
    const Result missing = RunInFolder("summary units.jsonl missing.jsonl .");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "counterctl: missing.jsonl: cannot open the file (No such file or directory)\n"
              "counterctl: .: cannot open the file (Is a directory)\n");
}

}  // namespace

// read, verify and erase stopped by each stop signal: the call ends at its next wait,
// the command with status 9, a record that says interrupted and a message that says
// what the chip holds. Each signal comes once the command is known to be at its
// point: read and verify once their phase is on stderr (at rates at which their
// work takes seconds), an erase once its frame went by on the line (the chip never
// answers it), or while it waits for a unit that does not answer, before any erase.
TEST_F(ChipCommands, EveryStopSignalEndsReadVerifyAndEraseAsInterrupted) {
    const fs::path image = WriteImage("fw.bin", 16384);
    ASSERT_EQ(Run("flash '" + image.string() + "'").status, 0);
    const std::string before = ReadFile(flash_);
    enum class Point { kPhase, kEraseSent, kWaitingForAUnit };
    struct Case {
        std::vector<std::string> args;
        Point point;
        const char* phase;  // the record's, and for kPhase the line the signal waits for
        std::string left;
    };
    const fs::path back = dir_ / "back.bin";
    const Case cases[] = {
        {{"read", "--baud", "4800", back.string()},
         Point::kPhase,
         "reading",
         "the chip was not changed; " + back.string() + " was not written"},
        {{"verify", "--baud", "1200", image.string()},
         Point::kPhase,
         "verifying",
         "the chip was not changed: verify writes nothing"},
        {{"erase", "--baud", "4800"},
         Point::kEraseSent,
         "erasing",
         "the chip may be left erased; run the erase again"},
        {{"erase", "--wait", "60"},
         Point::kWaitingForAUnit,
         "connecting",
         "the chip was not changed: it was stopped before the erase"},
    };
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    const counter::test::ScopedEnv simulated{{"COUNTER_SIM_FLASH", std::nullopt},
                                             {"COUNTER_SIM_SPEED", std::nullopt},
                                             {"COUNTER_SIM_FAULT", std::nullopt}};
    int run = 0;
    for (const Case& c : cases) {
        for (const auto& [signal, name] : signals) {
            SCOPED_TRACE(c.args[0] + " at " + c.phase + ", " + name);
            const fs::path childDir = dir_ / ("run-" + std::to_string(++run));
            fs::create_directory(childDir);
            std::vector<std::string> argv{COUNTERCTL};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.push_back("--json");
            // A record folder of its own: a pseudo-terminal's path comes back in a later
            // run, which would wait out the interrupted session an earlier one noted.
            std::map<std::string, std::string> env{{"COUNTER_LANG", "en"},
                                                   {"XDG_RUNTIME_DIR", childDir.string()}};
            std::unique_ptr<counter::test::CounterSimProcess> sim;
            std::unique_ptr<HeldErase> line;
            std::unique_ptr<counter::test::Pty> silent;
            if (c.point == Point::kPhase) {
                env.insert({{"COUNTER_LINK", "sim"}, {"COUNTER_SIM_FLASH", flash_.string()}});
            } else if (c.point == Point::kEraseSent) {
                sim = std::make_unique<counter::test::CounterSimProcess>();
                ASSERT_FALSE(sim->path().empty());
                line = std::make_unique<HeldErase>(sim->path());
                ASSERT_FALSE(line->path().empty());
                argv.insert(argv.end(), {"-p", line->path()});
            } else {
                silent = std::make_unique<counter::test::Pty>();
                ASSERT_TRUE(silent->ok());
                argv.insert(argv.end(), {"-p", silent->path()});
            }
            counter::test::Child child(argv, env, childDir, false);
            const bool reached = counter::test::WaitFor(
                [&] {
                    switch (c.point) {
                        case Point::kPhase:
                            return child.Stderr().find(std::string("\n") + c.phase + "\n") !=
                                   std::string::npos;
                        case Point::kEraseSent:
                            return line->EraseSent();
                        case Point::kWaitingForAUnit:
                            break;
                    }
                    return child.Stderr().find("counterctl: waiting up to 60 s for a unit on ") !=
                           std::string::npos;
                },
                std::chrono::milliseconds(30000));
            ASSERT_TRUE(reached) << child.Stderr();
            child.Signal(signal);
            EXPECT_EQ(child.Wait(std::chrono::milliseconds(20000)), 9) << child.Stderr();
            EXPECT_NE(child.Stderr().find("counterctl: interrupted by " + std::string(name) +
                                          ": closing the link\ncounterctl: " + c.left + "\n"),
                      std::string::npos)
                << child.Stderr();
            ExpectRecord(child.Stdout(),
                         {"\"command\": \"" + c.args[0] + "\"",
                          "\"message\": \"interrupted by " + std::string(name) + "\"",
                          "\"status\": 9, \"result\": \"interrupted\", \"phase\": \"" +
                              std::string(c.phase) + "\""});
        }
    }
    EXPECT_TRUE(ReadFile(flash_) == before) << "read and verify changed the chip";
    EXPECT_FALSE(fs::exists(back));
    EXPECT_TRUE(FilesNamed(".part-").empty());
}
