// SPDX-License-Identifier: MIT
// The transports: the connection string, the choice among serial ports, a real
// pseudo-terminal through the serial code (data both ways, timeout, discard, rate,
// a second opener, the far end vanishing, no permission), the replay of a capture
// and the in-process simulated counter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "BridgeId.h"
#include "IspProtocol.h"
#include "SimOptions.h"
#include "SimTime.h"
#include "TestSupport.h"
#include "Transport.h"
#include "Transports.h"

namespace {

using counter::link::LinkStatus;
using counter::link::OpenResult;
using counter::link::SerialPortInfo;
using counter::test::Pty;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadAll(counter::link::Transport& transport, milliseconds timeout) {
    Bytes bytes;
    std::array<std::uint8_t, 64> buffer{};
    std::size_t got = 0;
    while (transport.Read(buffer, timeout, got) == LinkStatus::Ok) {
        bytes.insert(bytes.end(), buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return bytes;
}

// A port's links by what they resolve to: the bridge's own ones in name order, the
// shared alias, which moves with the last bridge plugged in, after them.
TEST(BridgeLinks, LinksToAPortOwnFirstAliasLast) {
    const std::vector<counter::link::DeviceLink> links = {
        {"/dev/kelvray-counter", "/dev/ttyUSB0"},
        {"/dev/kelvray-counter-serial-B2", "/dev/ttyUSB0"},
        {"/dev/kelvray-counter-path-pci-0000:00:14.0-usb-0:2:1.0", "/dev/ttyUSB0"},
        {"/dev/kelvray-counter-serial-C3", "/dev/ttyUSB1"}};
    struct Case {
        const char* port;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0",
         {"/dev/kelvray-counter-path-pci-0000:00:14.0-usb-0:2:1.0",
          "/dev/kelvray-counter-serial-B2", "/dev/kelvray-counter"}},
        {"/dev/ttyUSB1", {"/dev/kelvray-counter-serial-C3"}},
        {"/dev/ttyUSB10", {}},
        {"/dev/ttyUSB", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter::link::LinksToPort(c.port, links), c.names) << c.port;
    }
    EXPECT_TRUE(counter::link::LinksToPort("/dev/ttyUSB0", {}).empty());
}

TEST(LinkString, BadConnectionStringsAreRefused) {
    for (const char* linkString :
         {"bogus", "serial:", "replay:", "sim:colour=red", "tcp:host:1", "SIM"}) {
        const OpenResult result = counter::link::OpenTransport(linkString, 0x0E6A, 0x0103);
        EXPECT_EQ(result.status, LinkStatus::BadLinkString) << linkString;
        EXPECT_EQ(result.transport, nullptr) << linkString;
        EXPECT_NE(result.detail.find(linkString), std::string::npos) << result.detail;
    }
    const counter::test::ScopedEnv env{{"COUNTER_LINK", std::nullopt}};
    EXPECT_EQ(counter::link::LinkStringFromEnvironment(), "auto");
}

TEST(LinkString, BridgeChoiceByUsbId) {
    const std::vector<SerialPortInfo> none = {{"/dev/ttyS0", -1, -1},
                                              {"/dev/ttyUSB0", 0x0403, 0x6001}};
    const auto missing = counter::link::ChooseBridgePort(none, 0x0E6A, 0x0103);
    EXPECT_EQ(missing.status, LinkStatus::NotFound);
    EXPECT_NE(missing.detail.find("0E6A:0103"), std::string::npos);

    std::vector<SerialPortInfo> one = none;
    one.push_back({"/dev/ttyUSB1", 0x0E6A, 0x0103});
    const auto found = counter::link::ChooseBridgePort(one, 0x0E6A, 0x0103);
    EXPECT_EQ(found.status, LinkStatus::Ok);
    EXPECT_EQ(found.path, "/dev/ttyUSB1");

    std::vector<SerialPortInfo> two = one;
    two.push_back({"/dev/ttyUSB7", 0x0E6A, 0x0103});
    const auto ambiguous = counter::link::ChooseBridgePort(two, 0x0E6A, 0x0103);
    EXPECT_EQ(ambiguous.status, LinkStatus::AmbiguousDevice);
    EXPECT_NE(ambiguous.detail.find("/dev/ttyUSB1"), std::string::npos);
    EXPECT_NE(ambiguous.detail.find("/dev/ttyUSB7"), std::string::npos);
    EXPECT_NE(ambiguous.detail.find("-p PORT"), std::string::npos) << ambiguous.detail;
    EXPECT_NE(ambiguous.detail.find("-p all"), std::string::npos) << ambiguous.detail;

    // With the udev rule's links, each bridge is named by the one that survives
    // replugging too; a bridge without a link is named by its path alone.
    const std::vector<counter::link::DeviceLink> links = {
        {"/dev/kelvray-counter", "/dev/ttyUSB7"},
        {"/dev/kelvray-counter-serial-A7", "/dev/ttyUSB7"},
        {"/dev/kelvray-counter-path-pci-0000:00:14.0-usb-0:9:1.0", "/dev/ttyUSB0"}};
    const auto named = counter::link::ChooseBridgePort(two, 0x0E6A, 0x0103, links);
    EXPECT_EQ(named.status, LinkStatus::AmbiguousDevice);
    EXPECT_NE(named.detail.find("/dev/ttyUSB1, /dev/ttyUSB7 (/dev/kelvray-counter-serial-A7)"),
              std::string::npos)
        << named.detail;
    EXPECT_EQ(named.detail.find("usb-0:9"), std::string::npos) << "a link of no bridge named";

    // A port matches only with both halves of the id: the automatic choice and
    // counterctl ports ask the one function, so they never disagree.
    struct IdCase {
        int vendorId;
        int productId;
        bool bridge;
    };
    for (const IdCase& c :
         {IdCase{0x0E6A, 0x0103, true}, IdCase{0x0E6A, 0x6001, false},
          IdCase{0x0403, 0x0103, false}, IdCase{-1, -1, false}, IdCase{0x0103, 0x0E6A, false}}) {
        EXPECT_EQ(counter::IsBridgePort(c.vendorId, c.productId), c.bridge)
            << c.vendorId << ':' << c.productId;
        const std::vector<SerialPortInfo> single = {{"/dev/ttyUSB3", c.vendorId, c.productId}};
        EXPECT_EQ(counter::link::ChooseBridgePort(single, counter::kBridgeVendorId,
                                                  counter::kBridgeProductId)
                      .status,
                  c.bridge ? LinkStatus::Ok : LinkStatus::NotFound)
            << c.vendorId << ':' << c.productId;
    }

    // On this machine: no port carries an id nobody uses.
    EXPECT_EQ(counter::link::OpenAutoTransport(0xFFFF, 0xFFFE).status, LinkStatus::NotFound);
}

TEST(SerialTransport, DataBothWaysTimeoutDiscardAndRate) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    OpenResult opened = counter::link::OpenSerialTransport(pty.path());
    ASSERT_EQ(opened.status, LinkStatus::Ok) << opened.detail;
    counter::link::Transport& line = *opened.transport;
    EXPECT_EQ(line.Describe(), "serial:" + pty.path());

    std::array<std::uint8_t, 16> buffer{};
    std::size_t got = 99;
    EXPECT_EQ(line.Read(buffer, milliseconds(20), got), LinkStatus::Timeout);
    EXPECT_EQ(got, 0u);

    // Bytes that would be cooked by a terminal's defaults (CR, ^C, ^D, XOFF) pass raw.
    const Bytes raw = {0xC1, 0x0D, 0x03, 0x04, 0x13, 0x0A, 0xFF};
    ASSERT_TRUE(pty.Send(raw));
    EXPECT_EQ(ReadAll(line, milliseconds(50)), raw);

    ASSERT_EQ(line.Write(raw, milliseconds(100)), LinkStatus::Ok);
    EXPECT_EQ(pty.Receive(milliseconds(500)), raw);

    ASSERT_TRUE(pty.Send({1, 2, 3}));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(line.DiscardInput(), LinkStatus::Ok);
    EXPECT_EQ(line.Read(buffer, milliseconds(20), got), LinkStatus::Timeout);

    // Dropping what is queued for sending is a call the port takes, and the line goes
    // on after it. (A pseudo-terminal hands written bytes over at once, so it has no
    // queue to show the drop; a USB serial adapter's driver has one.)
    EXPECT_EQ(line.DiscardOutput(), LinkStatus::Ok);
    ASSERT_EQ(line.Write(Bytes{8}, milliseconds(100)), LinkStatus::Ok);
    EXPECT_EQ(pty.Receive(milliseconds(500)), Bytes{8});

    termios settings{};
    ASSERT_EQ(tcgetattr(pty.master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B9600) << "opened at the counter's rate";
    EXPECT_EQ(line.SetLineRate(2400), LinkStatus::Ok);
    ASSERT_EQ(tcgetattr(pty.master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B2400);
    EXPECT_EQ(line.SetLineRate(12345), LinkStatus::NotApplicable);
}

TEST(SerialTransport, SecondOpenerIsBusyUntilTheFirstCloses) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    OpenResult first = counter::link::OpenSerialTransport(pty.path());
    ASSERT_EQ(first.status, LinkStatus::Ok);
    const OpenResult second = counter::link::OpenSerialTransport(pty.path());
    EXPECT_EQ(second.status, LinkStatus::Busy) << second.detail;
    first.transport.reset();
    EXPECT_EQ(counter::link::OpenSerialTransport(pty.path()).status, LinkStatus::Ok);
}

// Another process holding the port: the refusal says the port is busy and which
// program holds it, names the port once and blames no cable. The holder says over a
// pipe when it has the port and keeps it until the test closes the other pipe.
TEST(SerialTransport, BusyPortNamesItsHolder) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int held[2];
    int release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(held[0]);
        close(release[1]);
        OpenResult opened = counter::link::OpenSerialTransport(pty.path());
        const char ok = opened.status == LinkStatus::Ok ? '1' : '0';
        char ignored = 0;
        const bool told = write(held[1], &ok, 1) == 1;
        _exit(told && read(release[0], &ignored, 1) >= 0 ? 0 : 1);
    }
    close(held[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    std::ifstream comm("/proc/" + std::to_string(holder) + "/comm");
    std::string name;
    std::getline(comm, name);

    const OpenResult second = counter::link::OpenSerialTransport(pty.path());
    close(release[1]);
    close(held[0]);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(second.status, LinkStatus::Busy);
    EXPECT_EQ(second.detail, pty.path() + " is busy: " + name + " (pid " + std::to_string(holder) +
                                 ") holds it; close that program and try again");
}

// TIOCEXCL keeps out a second opener that does not lock (a terminal program, another
// user). Root passes it, so a test run as root reads the flag where a user would be
// refused; it is taken back at the close, since the terminal outlives the link.
TEST(SerialTransport, OpenTakesThePortExclusively) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const auto exclusive = [&]() -> std::optional<int> {
        const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return errno == EBUSY ? std::optional<int>(1) : std::nullopt;
        }
        int flag = -1;
        const int done = ioctl(fd, TIOCGEXCL, &flag);
        close(fd);
        return done == 0 ? std::optional<int>(flag) : std::nullopt;
    };
    ASSERT_EQ(exclusive(), 0);
    OpenResult opened = counter::link::OpenSerialTransport(pty.path());
    ASSERT_EQ(opened.status, LinkStatus::Ok) << opened.detail;
    EXPECT_EQ(exclusive(), 1);
    opened.transport.reset();
    EXPECT_EQ(exclusive(), 0);
}

// Root passes TIOCEXCL, so only the flock can refuse a second copy of these tools run
// as root; it has to do so before that copy touches the line, or a running flash
// loses its line rate.
TEST(SerialTransport, RefusedSecondOpenerLeavesTheLineAlone) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    OpenResult first = counter::link::OpenSerialTransport(pty.path());
    ASSERT_EQ(first.status, LinkStatus::Ok) << first.detail;
    ASSERT_EQ(first.transport->SetLineRate(2400), LinkStatus::Ok);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);

    const OpenResult second = counter::link::OpenSerialTransport(pty.path());
    EXPECT_EQ(second.status, LinkStatus::Busy) << second.detail;

    termios after{};
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B2400);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);

    // The first session still carries bytes both ways.
    ASSERT_TRUE(pty.Send({0xC1, 0xAF}));
    EXPECT_EQ(ReadAll(*first.transport, milliseconds(50)), (Bytes{0xC1, 0xAF}));
}

// A far end that stops reading: the line's buffers fill and the write gives up at its
// timeout instead of blocking.
TEST(SerialTransport, WriteToALineThatNeverDrainsTimesOut) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    OpenResult opened = counter::link::OpenSerialTransport(pty.path());
    ASSERT_EQ(opened.status, LinkStatus::Ok) << opened.detail;
    const Bytes flood(1 << 20, 0x55);
    EXPECT_EQ(opened.transport->Write(flood, milliseconds(100)), LinkStatus::Timeout);
    EXPECT_EQ(opened.transport->State(), counter::link::StreamState::Open);
}

TEST(SerialTransport, FarEndClosedIsVanished) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    OpenResult opened = counter::link::OpenSerialTransport(pty.path());
    ASSERT_EQ(opened.status, LinkStatus::Ok);
    pty.CloseMaster();
    std::array<std::uint8_t, 4> buffer{};
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(opened.transport->Read(buffer, milliseconds(500), got), LinkStatus::Vanished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(400)) << "not a timeout";
    EXPECT_EQ(opened.transport->Write(Bytes{1}, milliseconds(50)), LinkStatus::Vanished);
    EXPECT_EQ(opened.transport->State(), counter::link::StreamState::Vanished);
}

TEST(SerialTransport, OpenFailuresByCause) {
    EXPECT_EQ(counter::link::OpenSerialTransport("/nonexistent/ttyUSB9").status,
              LinkStatus::NotFound);
    const counter::test::TempDir dir("serial");
    const auto file = dir.Write("plain", "x");
    const OpenResult plain = counter::link::OpenSerialTransport(file.string());
    EXPECT_EQ(plain.status, LinkStatus::Failed);
    EXPECT_NE(plain.detail.find("not a serial port"), std::string::npos);
}

TEST(SerialTransport, NoPermissionNamesTheFix) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
    const auto result = counter::test::Unprivileged([&] {
        const OpenResult opened = counter::link::OpenSerialTransport(pty.path());
        return std::make_pair(static_cast<int>(opened.status), opened.detail);
    });
    if (!result) {
        GTEST_SKIP() << "cannot drop root's rights here";
    }
    EXPECT_EQ(result->first, static_cast<int>(LinkStatus::PermissionDenied));
    EXPECT_EQ(result->second, counter::link::PermissionAdvice(pty.path()));
}

// The advice must name the rule the package really installs and what that rule does,
// so it cannot drift from packaging/ again.
TEST(SerialTransport, PermissionAdviceMatchesTheInstalledRule) {
    const std::string rule =
        counter::test::ReadFile(std::string(COUNTER_SOURCE_DIR) + "/packaging/" +
                                std::string(counter::link::kUdevRuleName));
    ASSERT_FALSE(rule.empty()) << "the package ships " << counter::link::kUdevRuleName;
    EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos);
    EXPECT_NE(rule.find("SYMLINK+=\"" + std::string(counter::link::kBridgeAlias.substr(5)) + "\""),
              std::string::npos);
    const std::string advice = counter::link::PermissionAdvice("/dev/ttyUSB3");
    for (const std::string_view part :
         {std::string_view("/dev/ttyUSB3"), counter::link::kUdevRuleName,
          std::string_view("uaccess"), counter::link::kBridgeAlias, std::string_view("dialout"),
          std::string_view("usermod -aG dialout")}) {
        EXPECT_NE(advice.find(part), std::string::npos) << part << " in " << advice;
    }
}

// A real port that libserialport knows, when this machine has one that 'nobody' may
// not open: the same status through the library's open.
TEST(SerialTransport, NoPermissionThroughLibSerialPort) {
    std::string path;
    for (const SerialPortInfo& port : counter::link::ListSerialPorts().ports) {
        struct stat info {};
        if (stat(port.path.c_str(), &info) == 0 && (info.st_mode & 0006) == 0 && info.st_uid == 0) {
            path = port.path;
            break;
        }
    }
    if (path.empty() || geteuid() != 0) {
        GTEST_SKIP() << "no root-only serial port here";
    }
    const auto result = counter::test::Unprivileged([&] {
        const OpenResult opened = counter::link::OpenSerialTransport(path);
        return std::make_pair(static_cast<int>(opened.status), opened.detail);
    });
    if (!result) {
        GTEST_SKIP() << "cannot drop root's rights here";
    }
    EXPECT_EQ(result->first, static_cast<int>(LinkStatus::PermissionDenied)) << result->second;
}

TEST(ReplayTransport, DeliversTheCaptureOnceAtTheLineRateThenSilence) {
    counter::sim::ManualTime time;
    Bytes capture(300);
    for (std::size_t i = 0; i < capture.size(); ++i) {
        capture[i] = static_cast<std::uint8_t>(i * 7);
    }
    OpenResult opened = counter::link::OpenReplayBytes(capture, "capture", 2.0, time);
    ASSERT_EQ(opened.status, LinkStatus::Ok);
    counter::link::Transport& replay = *opened.transport;
    // Before the first read nothing has played, so the clears of a link's opening lose
    // nothing.
    time.Advance(std::chrono::seconds(10));
    EXPECT_EQ(replay.DiscardInput(), LinkStatus::Ok);

    const auto start = time.Now();
    std::array<std::uint8_t, 1> one{};
    std::size_t got = 0;
    ASSERT_EQ(replay.Read(one, milliseconds(10), got), LinkStatus::Ok);
    EXPECT_EQ(one[0], capture[0]);
    // 10 bits at 9600 baud, twice as fast.
    EXPECT_NEAR(static_cast<double>((time.Now() - start).count()), 1e10 / 9600 / 2, 2);

    Bytes rest = ReadAll(replay, milliseconds(10));
    rest.insert(rest.begin(), one[0]);
    EXPECT_EQ(rest, capture);
    EXPECT_EQ(replay.Read(one, milliseconds(1000), got), LinkStatus::Timeout);
    EXPECT_EQ(replay.Write(Bytes{1}, milliseconds(10)), LinkStatus::NotApplicable);

    EXPECT_EQ(counter::link::OpenReplayTransport("/nonexistent/capture.bin", 1.0).status,
              LinkStatus::NotFound);
}

TEST(ReplayTransport, EndsOnceTheLastByteIsTaken) {
    counter::sim::ManualTime time;
    OpenResult opened = counter::link::OpenReplayBytes({1, 2, 3}, "three", 1.0, time);
    ASSERT_EQ(opened.status, LinkStatus::Ok);
    counter::link::Transport& replay = *opened.transport;
    std::array<std::uint8_t, 1> one{};
    std::size_t got = 0;
    for (const std::uint8_t expected : {1, 2, 3}) {
        EXPECT_EQ(replay.State(), counter::link::StreamState::Open) << "before " << int(expected);
        ASSERT_EQ(replay.Read(one, milliseconds(100), got), LinkStatus::Ok);
        EXPECT_EQ(one[0], expected);
    }
    EXPECT_EQ(replay.State(), counter::link::StreamState::Ended);
    EXPECT_EQ(replay.Read(one, milliseconds(100), got), LinkStatus::Timeout);

    OpenResult empty = counter::link::OpenReplayBytes({}, "empty", 1.0, time);
    ASSERT_EQ(empty.status, LinkStatus::Ok);
    EXPECT_EQ(empty.transport->State(), counter::link::StreamState::Ended);
}

// A file is played in pieces: one of several pieces' length arrives whole and in
// order, and the stream ends only once its last byte is taken.
TEST(ReplayTransport, AFileLargerThanAPieceArrivesWholeAndEnds) {
    const counter::test::TempDir dir("replay-pieces");
    Bytes capture(200000 + 17);
    for (std::size_t i = 0; i < capture.size(); ++i) {
        capture[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    }
    const auto file = dir.path() / "long.bin";
    ASSERT_TRUE(counter::test::WriteFile(file, capture));
    counter::sim::ManualTime time;
    OpenResult opened = counter::link::OpenReplayTransport(file.string(), 1e6, time);
    ASSERT_EQ(opened.status, LinkStatus::Ok) << opened.detail;
    Bytes played;
    std::array<std::uint8_t, 64> buffer{};
    std::size_t got = 0;
    while (opened.transport->State() == counter::link::StreamState::Open) {
        ASSERT_EQ(opened.transport->Read(buffer, milliseconds(1), got), LinkStatus::Ok)
            << "after " << played.size();
        played.insert(played.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(played, capture);
    EXPECT_EQ(opened.transport->Read(buffer, milliseconds(1), got), LinkStatus::Timeout);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizers reserve far more address space than the limit below leaves.
// A capture far larger than the memory the process may have opens and plays: the
// replay holds one piece of it, not the file.
TEST(ReplayTransport, AHugeCapturePlaysInBoundedMemory) {
    const counter::test::TempDir dir("replay-huge");
    const auto path = dir.path() / "huge.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, std::int64_t{8} << 30), 0);  // sparse: 8 GiB of zeros
    ASSERT_EQ(pwrite(fd, "\xC1\xAF", 2, 0), 2);
    close(fd);
    const int status = counter::test::InChild([&] {
        const rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        OpenResult opened = counter::link::OpenReplayTransport(path.string(), 1e6);
        if (opened.status != LinkStatus::Ok) {
            return 1;
        }
        std::array<std::uint8_t, 2> two{};
        std::size_t got = 0;
        Bytes first;
        while (first.size() < 300000 &&
               opened.transport->Read(two, milliseconds(100), got) == LinkStatus::Ok) {
            first.insert(first.end(), two.begin(), two.begin() + static_cast<std::ptrdiff_t>(got));
        }
        const bool headRight =
            first.size() >= 300000 && first[0] == 0xC1 && first[1] == 0xAF && first[299999] == 0;
        return headRight && opened.transport->State() == counter::link::StreamState::Open ? 0 : 2;
    });
    ASSERT_LT(status, 128) << "the replay ended on signal " << status - 128;
    EXPECT_EQ(status, 0) << "1: not opened, 2: wrong bytes or ended";
}
#endif

// Only a regular file has an end: the rest are refused at once, without a byte read
// and without waiting for a FIFO's writer.
TEST(ReplayTransport, RefusesAnythingButARegularFile) {
    const counter::test::TempDir dir("replay-kinds");
    const std::filesystem::path fifo = dir.path() / "line.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.path().string(), std::string("/dev/zero"), fifo.string()}) {
        const OpenResult opened = counter::link::OpenReplayTransport(path, 1.0);
        EXPECT_EQ(opened.status, LinkStatus::BadArgument) << path;
        EXPECT_EQ(opened.transport, nullptr) << path;
        EXPECT_NE(opened.detail.find(path), std::string::npos) << opened.detail;
        EXPECT_NE(opened.detail.find("not a regular file"), std::string::npos) << opened.detail;
    }
    const auto capture = dir.Write("capture.bin", "\xC1\xAF");
    EXPECT_EQ(counter::link::OpenReplayTransport(capture.string(), 1.0).status, LinkStatus::Ok);
}

TEST(SimTransport, ServesTheCounterAndItsChip) {
    counter::sim::ManualTime time;
    const auto options = counter::sim::ParseSimOptions("fixed=10:0:0:100,vanish=5").options;
    OpenResult opened = counter::link::OpenSimTransport(options, {}, time);
    ASSERT_EQ(opened.status, LinkStatus::Ok);
    counter::link::Transport& sim = *opened.transport;

    std::array<std::uint8_t, 4> frame{};
    std::size_t got = 0;
    Bytes first;
    while (first.size() < 4 && sim.Read(frame, milliseconds(10), got) == LinkStatus::Ok) {
        first.insert(first.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(first, (Bytes{0xB1, 0x00, 0x06, 0xAF}));

    Bytes wake = {counter::isp::kWakeByte, counter::isp::kWakeByte};
    counter::isp::AppendCommand(wake, counter::isp::Command::Sync, {});
    ASSERT_EQ(sim.Write(wake, milliseconds(100)), LinkStatus::Ok);
    const Bytes reply = ReadAll(sim, milliseconds(50));
    EXPECT_NE(std::find(reply.begin(), reply.end(), counter::isp::kReplyStart), reply.end());

    time.Advance(std::chrono::seconds(5));
    EXPECT_EQ(sim.Read(frame, milliseconds(10), got), LinkStatus::Vanished);
    EXPECT_EQ(sim.Write(wake, milliseconds(10)), LinkStatus::Vanished);
}

}  // namespace
