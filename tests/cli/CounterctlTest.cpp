// SPDX-License-Identifier: MIT
// counterctl end to end: the installed-style binary run on real files, with its
// stdout, stderr and exit status checked as a script or a user would see them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Result = counter::test::CommandResult;

class Counterctl : public ::testing::Test {
  protected:
    // The content is a std::string, so it may hold zero bytes. A plain literal passed here ends at
    // its first zero byte; binary input needs an explicit length, as in the decode test.
    fs::path Write(const std::string& name, const std::string& content) {
        return folder_.Write(name, content);
    }

    // Runs counterctl with args (already quoted for the shell) in the test's folder.
    Result Run(const std::string& args, const std::string& stdinFile = "") {
        // The arguments reach the shell unquoted on purpose: callers use $PWD, $(printf ...) and
        // redirections in them. COUNTERCTL must be a string literal, because it is joined to its
        // neighbours at compile time. The folder and program paths stand in single quotes, so
        // neither may contain one.
        return counter::test::RunCommand("cd '" + dir_.string() + "' && '" COUNTERCTL "' " + args,
                                         dir_, stdinFile);
    }

    const counter::test::TempDir folder_{"counterctl"};
    // Initialized from folder_, so it has to stay declared after it: members are initialized in
    // order of declaration.
    const fs::path dir_ = folder_.path();
};

// Four bytes 'A' 'B' 0x00 0xFF at 0x0010: image of 0x14 bytes, sum 0x41+0x42+0xFF = 0x0182.
const char kHex[] = ":04001000414200FF6A\n:00000001FF\n";

TEST_F(Counterctl, InspectPrintsTheFourLines) {
    Write("A6_V12.hex", kHex);
    // The shell expands $PWD after the cd, so the program gets an absolute path and must take
    // model and version from the file name alone.
    const Result run = Run("inspect \"$PWD/A6_V12.hex\"");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "length: 20\nchecksum: 0182\nmodel: A6\nversion: V12\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(Counterctl, InspectSplitsABareFileName) {
    // The name splits at its first underscore and loses only its last extension: A6_B_2.5.HEX
    // gives A6 and B_2.5, although the version has an underscore and a dot of its own. The
    // upper-case extension still selects the HEX reader, or the length would not be 20.
    Write("A6_B_2.5.HEX", kHex);
    const Result run = Run("inspect A6_B_2.5.HEX");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "length: 20\nchecksum: 0182\nmodel: A6\nversion: B_2.5\n");
}

TEST_F(Counterctl, InspectOfACutImageSaysWhatWasDropped) {
    Write("X9.bin", "0123456789");
    // Only "0123" is kept, so the sum is 0x30+0x31+0x32+0x33 = 0x00C6, taken after the cut, and 10
    // - 4 = 6 bytes are dropped. X9 has no underscore, which leaves the version empty.
    const Result run = Run("inspect --capacity 4 X9.bin");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "length: 4\nchecksum: 00C6\nmodel: X9\nversion: \n");
    EXPECT_NE(run.err.find("6 bytes dropped"), std::string::npos) << run.err;

    // Past 4 GiB the count stays exact (5 GiB, sparse, of which 16 bytes are read).
    const fs::path huge = Write("huge.bin", "");
    // 5 GiB is 5368709120 bytes, less the 16 kept is 5368709104. A count held in 32 bits would
    // come out as 1073741808 instead.
    fs::resize_file(huge, 5ull << 30);
    const Result big = Run("inspect --json --capacity 16 huge.bin");
    EXPECT_EQ(big.status, 0) << big.err;
    EXPECT_NE(big.out.find("\"dropped\": 5368709104, \"warnings\": [\"image cut to 16 bytes, "
                           "5368709104 bytes dropped\"]"),
              std::string::npos)
        << big.out;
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
        // A null mention marks the file that loads. The row must leave the loop here, since the
        // checks below expect status 1 and pass the mention to find, which may not be given a null
        // pointer.
        if (c.mention == nullptr) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "length: 0\nchecksum: 0000\nmodel: short\nversion: \n");
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.name), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.mention), std::string::npos) << run.err;
        // The first line feed being the last character means exactly one line. On an empty stderr
        // both sides would be npos and compare equal, so the name check above is what rules that
        // case out.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    const Result missing = Run("dump nothing-here.bin");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("nothing-here.bin"), std::string::npos);
}

TEST_F(Counterctl, DumpPrintsRowsWithLineFeeds) {
    std::string bytes;
    // Eighteen bytes, 0x40 to 0x51, fill one row of 16 and leave two for the next. The short row
    // must pad its 14 absent bytes, three columns each, so that the text column stays aligned.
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
    // Each piece carries its length because the stream contains 0x00, where a plain literal would
    // end. The codes AF 06 6D 4F read as 0 1 2 3, and the 0x55 bytes among them do not show up in
    // the output. Both pieces that begin with D1 stay incomplete and leave no line, so four starts
    // give three lines.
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
    // A dash and a missing operand both mean standard input, and both have to match the output of
    // the run that names the file.
    const Result piped = Run("decode -", file.string());
    EXPECT_EQ(piped.out, expected);
    const Result implicit = Run("decode", file.string());
    EXPECT_EQ(implicit.out, expected);
}

// Notes on stderr, stdout as it would be without them; the image loads as it does in
// the application.
TEST_F(Counterctl, LoadNotesGoToStderr) {
    struct Case {
        const char* name;
        const char* content;
        const char* out;
        const char* note;
    };
    // Under .bin the HEX text itself is the image: 20 characters in the first line and 12 in the
    // second, line feeds included, make length 32, and 0648 sums the character codes. A leading
    // colon alone earns no note, as the ":0400" row shows. A HEX file without its end record still
    // loads in full with status 0.
    const Case cases[] = {
        {"A6_V20.bin", kHex, "length: 32\nchecksum: 0648\nmodel: A6\nversion: V20\n",
         "counterctl: note: this looks like Intel HEX text; rename it to .hex\n"},
        // The names SDCC and the 8051 tools give Intel HEX select the HEX reader.
        {"A6_V23.ihx", kHex, "length: 20\nchecksum: 0182\nmodel: A6\nversion: V23\n", ""},
        {"A6_V24.IHEX", kHex, "length: 20\nchecksum: 0182\nmodel: A6\nversion: V24\n", ""},
        {"A6_V21.hex", ":04001000414200FF6A\n",
         "length: 20\nchecksum: 0182\nmodel: A6\nversion: V21\n",
         "counterctl: note: the file has no end-of-file record, so it may be cut short\n"},
        {"A6_V22.bin", ":0400\n", "length: 6\nchecksum: 0108\nmodel: A6\nversion: V22\n", ""},
    };
    for (const Case& c : cases) {
        Write(c.name, c.content);
        const Result run = Run(std::string("inspect ") + c.name);
        EXPECT_EQ(run.status, 0) << c.name << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.note) << c.name;
        const Result dump = Run(std::string("dump ") + c.name);
        EXPECT_EQ(dump.err, c.note) << c.name;
        // The -q option stands before the command and silences the note only; stdout must stay
        // byte for byte what it was.
        const Result quiet = Run(std::string("-q dump ") + c.name);
        EXPECT_EQ(quiet.err, "") << c.name;
        EXPECT_EQ(quiet.out, dump.out) << c.name;
    }
    // Uses the A6_V20.bin left in the folder by the loop above. In JSON the note appears in the
    // warnings array, without the "counterctl: note: " prefix.
    const Result json = Run("inspect --json A6_V20.bin");
    EXPECT_NE(json.out.find("\"warnings\": [\"this looks like Intel HEX text; rename it to "
                            ".hex\"]}"),
              std::string::npos)
        << json.out;
}

TEST_F(Counterctl, InspectAsJson) {
    Write("A6_V12.hex", kHex);
    const Result run = Run("inspect --json A6_V12.hex");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\"file\": \"A6_V12.hex\", \"length\": 20, \"checksum\": \"0182\", \"model\": "
              "\"A6\", \"version\": \"V12\", \"dropped\": 0, \"warnings\": []}\n");
    // The quote is part of the file name, so it has to be escaped in both the file and the model
    // value.
    Write("X\"9.bin", "0123456789");
    const Result cut = Run("inspect --json --capacity 4 'X\"9.bin'");
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.out,
              "{\"file\": \"X\\\"9.bin\", \"length\": 4, \"checksum\": \"00C6\", \"model\": "
              "\"X\\\"9\", \"version\": \"\", \"dropped\": 6, \"warnings\": [\"image cut to 4 "
              "bytes, 6 bytes dropped\"]}\n");
    // A backslash and a control character, in the name and so in the model and version.
    Write(
        "W\\6_V\x01"
        "2.bin",
        "abc");
    // After C++ unescaping the shell sees W\\6_V\0012.bin, and printf turns that into a backslash,
    // then byte 0x01 followed by a plain 2, since an octal escape takes at most three digits. This
    // is the name written above. The content "abc" sums to 0x61+0x62+0x63 = 0x0126.
    const Result odd = Run("inspect --json \"$(printf 'W\\\\6_V\\0012.bin')\"");
    EXPECT_EQ(odd.status, 0) << odd.err;
    EXPECT_EQ(odd.out,
              "{\"file\": \"W\\\\6_V\\u00012.bin\", \"length\": 3, \"checksum\": \"0126\", "
              "\"model\": \"W\\\\6\", \"version\": \"V\\u00012\", \"dropped\": 0, \"warnings\": "
              "[]}\n");
    const Result missing = Run("inspect --json missing.bin");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "") << "stdout stays empty on failure";
}

// A 16 KiB image keeps one continuous address column across the 4 KiB pieces.
TEST_F(Counterctl, DumpOfALargeImageKeepsOneAddressColumn) {
    Write("big.bin", std::string(16384, '\x7E'));
    const Result run = Run("dump big.bin");
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    // Serves as the address due on the next row and, after the loop, as 16 times the number of
    // rows: 1024 rows give 16384, and the last one starts at 16384 - 16 = 0x3FF0.
    std::size_t expected = 0;
    std::string last;
    for (std::string line; std::getline(lines, line); expected += 16) {
        char address[8];
        std::snprintf(address, sizeof address, "0x%04zX", expected);
        // Comparing seven characters includes the space, so an address with a fifth digit fails
        // too. ASSERT stops at the first wrong row instead of reporting up to 1024 of them.
        ASSERT_EQ(line.substr(0, 7), std::string(address) + " ") << line;
        last = line;
    }
    EXPECT_EQ(expected, 16384u);
    EXPECT_EQ(last.substr(0, 6), "0x3FF0");
}

// A failed write of the data is a failure with a message, whatever the command.
TEST_F(Counterctl, FailedWritesOfTheOutputAreFailures) {
    Write("A6_V12.hex", kHex);
    Write("big.bin", std::string(16384, '\x01'));
    // One complete frame, so that decode has a line to write; with no output there would be no
    // failed write to notice.
    Write("stream.bin", std::string("\xC1\xAF\x55\x06\x6D\x4F", 6));
    for (const char* command :
         {"inspect A6_V12.hex", "inspect --json A6_V12.hex", "dump big.bin", "decode stream.bin"}) {
        // On Linux each write to /dev/full fails with ENOSPC. Short output such as that of inspect
        // may fail only when a buffer is flushed at the end, while the dump, 1024 rows of 72
        // characters, can fail midway; both must end in status 1.
        const Result run = Run(std::string(command) + " > /dev/full");
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE(run.err.find("cannot write to standard output: No space left on device"),
                  std::string::npos)
            << command << ": " << run.err;
    }
}

TEST_F(Counterctl, DecodeOfAMissingFileGivesTheReason) {
    const Result run = Run("decode missing.bin");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "counterctl: missing.bin: cannot open the file (No such file or directory)\n");
    const Result inspect = Run("inspect missing.bin");
    EXPECT_NE(inspect.err.find("(No such file or directory)"), std::string::npos) << inspect.err;
    // Linux lets a folder be opened for reading and fails only the read, so this covers the read
    // error, where the missing file above covers the open.
    const Result folder = Run("decode .");
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("Is a directory"), std::string::npos) << folder.err;
}

// Every port libserialport sees, one a line; none is no failure.
TEST_F(Counterctl, PortsListsOneLineEach) {
    const Result run = Run("ports");
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.rfind("* ", 0) == 0 || line.rfind("  ", 0) == 0) << line;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string id = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        EXPECT_TRUE(id == "-" || (id.size() == 9 && id[4] == ':')) << line;
        EXPECT_EQ(line.rfind("* ", 0) == 0, id == "0E6A:0103") << line;
    }
    if (run.out.empty()) {
        EXPECT_NE(run.err.find("no serial ports"), std::string::npos) << run.err;
    }

    // --json: the same ports in the same order, one array on one line (none is []).
    const Result json = Run("ports --json");
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
    const counter::cli::Json ports = counter::cli::Json::parse(json.out);
    ASSERT_TRUE(ports.is_array()) << json.out;
    std::istringstream again(run.out);
    for (const counter::cli::Json& port : ports) {
        std::string line;
        ASSERT_TRUE(std::getline(again, line)) << json.out;
        EXPECT_EQ(line.substr(2, line.find('\t') - 2), port.at("path").get<std::string>());
        EXPECT_EQ(line.rfind("* ", 0) == 0, port.at("bridge").get<bool>()) << line;
        const std::string id = line.substr(line.find('\t') + 1, 9);
        if (port.at("vendorId").is_null()) {
            EXPECT_TRUE(port.at("productId").is_null()) << json.out;
            EXPECT_EQ(id.substr(0, 1), "-") << line;
        } else {
            EXPECT_EQ(id, port.at("vendorId").get<std::string>() + ":" +
                              port.at("productId").get<std::string>());
        }
        EXPECT_TRUE(port.at("links").is_array()) << json.out;
    }
    std::string rest;
    EXPECT_FALSE(std::getline(again, rest)) << rest;
}

// The bash completion, with bash-completion's helpers stood in for: the words it
// offers after a command line, one a line.
TEST_F(Counterctl, BashCompletionOffersCommandsOptionsAndPorts) {
    Write("bin/counterctl",
          "#!/bin/sh\nprintf '* /dev/ttyUSB7\\t0E6A:0103\\tMA101\\n  "
          "/dev/ttyS0\\t-\\t\\n'\n");
    std::filesystem::permissions(dir_ / "bin/counterctl", std::filesystem::perms::owner_all);
    const std::string anyFile = "_filedir() { COMPREPLY=(FILES); }\n";
    const auto complete = [&](const std::string& line, const std::string& filedir = "") {
        const std::string script =
            "_init_completion() { words=($COMP_LINE); cword=$((${#words[@]} - 1)); "
            "cur=${words[cword]}; prev=${words[cword-1]}; }\n" +
            (filedir.empty() ? anyFile : filedir) +
            "__ltrim_colon_completions() { :; }\n"
            "compopt() { :; }\n"
            "source '" COUNTER_SOURCE_DIR
            "/packaging/counterctl.bash-completion'\n"
            "COMP_LINE='" +
            line +
            "'\n"
            "_counterctl\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        Write("complete.sh", script);
        return counter::test::RunCommand(
                   "cd '" + dir_.string() + "' && PATH=\"$PWD/bin:$PATH\" bash complete.sh", dir_)
            .out;
    };
    EXPECT_EQ(complete("counterctl i"), "inspect\nidentify\n");
    EXPECT_EQ(complete("counterctl -q fl"), "flash\n");
    EXPECT_EQ(complete("counterctl flash --b"), "--baud\n");
    EXPECT_EQ(complete("counterctl monitor --j"), "--json\n");
    EXPECT_EQ(complete("counterctl flash x"), "FILES\n");
    EXPECT_EQ(complete("counterctl flash -p /dev/tty"), "/dev/ttyUSB7\n/dev/ttyS0\n");
    EXPECT_EQ(complete("counterctl monitor --link si"), "sim\nsim:\n");
    EXPECT_EQ(complete("counterctl ports --j"), "--json\n");
    for (const char* command : {"flash", "identify", "verify", "read", "erase"}) {
        EXPECT_EQ(complete(std::string("counterctl ") + command + " --t"), "--tag\n") << command;
        EXPECT_EQ(complete(std::string("counterctl ") + command + " --on-"),
                  "--on-pass\n--on-fail\n")
            << command;
        EXPECT_EQ(complete(std::string("counterctl ") + command + " --ho"), "--hook-timeout\n")
            << command;
    }
    for (const char* command : {"flash", "identify", "verify", "erase"}) {
        EXPECT_EQ(complete(std::string("counterctl ") + command + " --st"), "--station\n")
            << command;
    }
    EXPECT_EQ(complete("counterctl read --st"), "\n");
    // A hook is a command line: its first word completes as a command.
    EXPECT_NE(complete("counterctl flash --on-pass ech").find("echo\n"), std::string::npos);
    // KEY=VALUE is the user's own: no file is offered for it.
    EXPECT_EQ(complete("counterctl flash --tag x"), "\n");  // printf of no word

    // Firmware files: every name the loader reads as Intel HEX, and raw images.
    const std::string byPattern =
        "_filedir() { shopt -s extglob; local f; for f in a.hex a.HEX a.ihx a.IHX a.ihex a.IHEX "
        "a.bin a.BIN a.txt a.ihexx; do [[ $f == *.$1 ]] && COMPREPLY+=(\"$f\"); done; }\n";
    for (const char* command : {"inspect", "dump", "flash"}) {
        EXPECT_EQ(complete(std::string("counterctl ") + command + " x", byPattern),
                  "a.hex\na.HEX\na.ihx\na.IHX\na.ihex\na.IHEX\na.bin\na.BIN\n")
            << command;
    }
}

// The commands on files start without the libraries behind the link; the link
// commands load them.
TEST_F(Counterctl, FileCommandsLoadNoLinkLibrary) {
    Write("A6_V12.hex", kHex);
    // LD_DEBUG=files makes the glibc loader report each file it loads on stderr, and a program
    // started from this one inherits the setting. The order of redirections matters: stderr first
    // takes the captured stdout, then stdout is discarded. Reversed, the trace would be lost as
    // well.
    const auto loaded = [&](const std::string& args) {
        return counter::test::RunCommand("cd '" + dir_.string() +
                                             "' && LD_DEBUG=files COUNTER_LINK=sim '" COUNTERCTL
                                             "' " +
                                             args + " 2>&1 >/dev/null",
                                         dir_)
            .out;
    };
    for (const char* args : {"inspect A6_V12.hex", "dump A6_V12.hex", "decode A6_V12.hex",
                             "--version", "inspect --help"}) {
        const std::string trace = loaded(args);
        // Proves that there is a trace at all; with an empty one the checks for absent libraries
        // would pass without testing anything.
        EXPECT_NE(trace.find("file=libc.so.6"), std::string::npos) << args << trace;
        for (const char* library : {"libBridgeMini", "libUARTISP", "libserialport"}) {
            EXPECT_EQ(trace.find(library), std::string::npos) << args << ": " << library;
        }
    }
    // The counterpart to the loop above: the same three names must turn up here, so a renamed
    // library cannot make their absence there meaningless.
    const std::string chips = loaded("chips");
    for (const char* library : {"libBridgeMini", "libUARTISP", "libserialport"}) {
        EXPECT_NE(chips.find(library), std::string::npos) << library;
    }
}

// Without /proc the helper comes from the program's own folder (argv[0]), or from
// the installed prefix for a program found on PATH: never from the working folder,
// where a counterctl-link of anyone's is planted here. Needs a mount namespace.
TEST_F(Counterctl, WithoutProcTheHelperIsNeverTakenFromTheWorkingFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs /proc for itself";
#endif
    // A trial run, since creating a mount namespace needs privileges that a build machine or
    // container may not grant.
    if (counter::test::RunCommand("unshare -m true", dir_).status != 0) {
        GTEST_SKIP() << "no mount namespace";
    }
    const fs::path start = dir_ / "bin";
    fs::create_directories(start);
    // The commands run in bin, so this is ../libexec/counter-updater from there: the place a
    // lookup relative to the working folder would reach. The planted script gives itself away by
    // printing "planted".
    const fs::path planted = dir_ / "libexec" / "counter-updater" / "counterctl-link";
    fs::create_directories(planted.parent_path());
    ASSERT_TRUE(counter::test::WriteFile(planted, "#!/bin/sh\necho planted\n"));
    fs::permissions(planted, fs::perms::owner_all);
    const fs::path program(COUNTERCTL);
    // The loader needs /proc for $ORIGIN, so the helper is shown its libraries.
    fs::path libraries;
    for (const auto& entry : fs::recursive_directory_iterator(COUNTER_BINARY_DIR "/lib")) {
        if (entry.path().filename() == "libBridgeMini.so.1") {
            libraries = entry.path().parent_path();
        }
    }
    // Mounts an empty tmpfs over /proc in a mount namespace of its own, which leaves the host's
    // /proc alone. In sh -c the first word after the script is $0, here env, so exec runs env with
    // the library path and then the command. If the mount fails, && keeps the command from running
    // with /proc still visible.
    const auto noProc = [&](const std::string& command) {
        return counter::test::RunCommand(
            "cd '" + start.string() +
                "' && unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' env "
                "LD_LIBRARY_PATH='" +
                libraries.string() + "' " + command,
            dir_);
    };
    const Result byPath = noProc("env COUNTER_LINK=sim '" + program.string() + "' chips");
    EXPECT_EQ(byPath.status, 0) << byPath.err;
    EXPECT_NE(byPath.out.find("MG82FE216 16384 *"), std::string::npos) << byPath.out;
    // Found on PATH, the program gets a bare name in argv[0], with no folder to start from. The
    // status goes unchecked, because the installed prefix need not hold a helper; what counts is
    // that the planted one neither ran nor was named in a message.
    const Result onPath = noProc("env PATH='" + program.parent_path().string() +
                                 ":/usr/bin:/bin' COUNTER_LINK=sim counterctl chips");
    EXPECT_EQ(onPath.out.find("planted"), std::string::npos) << onPath.out;
    EXPECT_EQ(onPath.err.find(planted.parent_path().string()), std::string::npos) << onPath.err;
}

TEST_F(Counterctl, HelpVersionAndUsageErrors) {
    EXPECT_EQ(Run("--version").status, 0);
    for (const char* command : {"inspect", "dump", "decode"}) {
        const Result help = Run(std::string(command) + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    const Result unknown = Run("frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos) << unknown.err;
    // The main help lists every command and every exit status.
    const Result help = Run("--help");
    for (const char* word : {"inspect", "dump", "decode", "chips", "ports", "flash", "identify",
                             "monitor", "  9  flash, verify, read, erase: interrupted"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    // Every listing of exit statuses fits a terminal of 80 columns, each meaning broken
    // between words.
    for (const char* command : {"", "flash", "identify", "verify", "read", "erase", "monitor"}) {
        const Result listed = Run(std::string(command) + " --help");
        const std::size_t at = listed.out.find("Exit status:");
        ASSERT_NE(at, std::string::npos) << command;
        std::istringstream lines(listed.out.substr(at));
        for (std::string line; std::getline(lines, line) && !line.empty();) {
            EXPECT_LE(line.size(), 79u) << command << ": " << line;
            EXPECT_NE(line.back(), ' ') << command << ": " << line;
        }
    }
    EXPECT_EQ(Run("inspect").status, 2);
    EXPECT_EQ(Run("").status, 2);
    // A value that would never work is refused with what is taken.
    struct Bad {
        const char* args;
        const char* says;
    };
    for (const Bad& bad : {Bad{"monitor --idle-exit nan", "'nan' is no number of seconds"},
                           Bad{"monitor --idle-exit inf", "'inf' is no number of seconds"},
                           Bad{"monitor --idle-exit=-1", "'-1' is no number of seconds"},
                           Bad{"monitor --idle-exit 1e400", "is no number of seconds"},
                           Bad{"monitor --idle-exit 5s", "'5s' is no number of seconds"},
                           Bad{"identify --baud=-1", "RATE is 1200, 2400, 4800"},
                           Bad{"flash --baud 115200 x.bin", "RATE is 1200, 2400, 4800"}}) {
        const Result run = Run(bad.args);
        EXPECT_EQ(run.status, 2) << bad.args;
        EXPECT_NE(run.err.find(bad.says), std::string::npos) << bad.args << "\n" << run.err;
    }
}

// A file name's control characters and ESC reach the terminal escaped, whichever
// message names it.
TEST_F(Counterctl, MessagesShowControlCharactersEscaped) {
    for (const char* command : {"inspect", "dump", "decode", "flash", "verify"}) {
        // The shell's printf builds a name with ESC, CR and DEL in it; raw, ESC [2J would clear
        // the screen. No such file exists, which makes each command fail and name it.
        const Result run = Run(std::string(command) + " \"$(printf 'a\\033[2J\\rb\\177.bin')\"");
        EXPECT_NE(run.status, 0) << command;
        EXPECT_NE(run.err.find("a\\x1B[2J\\x0Db\\x7F.bin"), std::string::npos) << command << "\n"
                                                                               << run.err;
        // The line feed is not in this set, since it ends the message itself.
        EXPECT_EQ(run.err.find_first_of("\x1b\r\x7f"), std::string::npos) << command;
    }
}

// What a terminal acts on beyond C0 and ESC: the C1 controls, in UTF-8 or as lone
// bytes of a name that is no UTF-8, and the bidirectional overrides and isolates. The
// characters just outside those ranges, and other text, stay as they are.
TEST(Printable, EscapesWhatATerminalWouldActOn) {
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"plain/\xC3\xA9t\xC3\xA9.bin", "plain/\xC3\xA9t\xC3\xA9.bin"},
        {"a\x1B[2J\x7F", "a\\x1B[2J\\x7F"},
        {"\xC2\x80|\xC2\x9B"
         "31m|\xC2\x9F",
         "\\u0080|\\u009B31m|\\u009F"},
        {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},  // U+00A0, U+00BF: no controls
        {"raw\x9B"
         "31m\x80\x9F",
         "raw\\x9B31m\\x80\\x9F"},
        {"latin1 \xE9\xA0", "latin1 \xE9\xA0"},  // no UTF-8, no C1: as it was
        {"fw\xE2\x80\xAEnib.exe", "fw\\u202Enib.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9", "\\u202A\\u202D\\u2066\\u2069"},
        {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"cut \xE2\x80", "cut \xE2\\x80"},  // a sequence cut short: its C1 byte escaped
        {"overlong \xC0\x9B", "overlong \xC0\\x9B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(counter::cli::Printable(c.in), c.shown) << c.in;
    }
}

// JSON keeps its Unicode text, but a C1 control, which a terminal showing the line
// may act on, is the \u escape every parser reads as the same character.
TEST(JsonString, EscapesC1ControlsAndKeepsOtherText) {
    EXPECT_EQ(counter::cli::JsonString("a\xC2\x9B"
                                       "31m\xC2\x80"),
              "\"a\\u009B31m\\u0080\"");
    EXPECT_EQ(counter::cli::JsonString("\xC2\xA0\xE2\x80\xAE\xC3\xA9"),
              "\"\xC2\xA0\xE2\x80\xAE\xC3\xA9\"");
    EXPECT_EQ(counter::cli::JsonString("raw\x9B"), "\"raw\xEF\xBF\xBD\"");
}

// A load error names the file as text: a right-to-left override and a lone CSI byte
// in its name do not reach stderr as they are.
TEST_F(Counterctl, ALoadErrorShowsBidiAndC1Escaped) {
    const Result run = Run("inspect \"$(printf 'fw\342\200\256nib\233' )2J.bin\"");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("fw\\u202Enib\\x9B2J.bin"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\xE2\x80\xAE"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x9B'), std::string::npos) << run.err;
}

}  // namespace
