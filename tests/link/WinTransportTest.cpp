// SPDX-License-Identifier: MIT
// The Windows side of the transports: port names, the USB id in a hardware id, the
// serial errors of ports that are not there, "auto" over the device setup API, and
// the connection string and replay file through wide names. The serial line itself
// is driven end to end by counterctl over a COM port that Wine maps to a
// pseudo-terminal (tests/cli).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SimTime.h"
#include "Transport.h"
#include "Transports.h"
#include "WindowsPorts.h"

namespace {

using counter::link::LinkStatus;
using counter::link::OpenResult;

// Most tests compare one call of the link code with a fixed result. The port name tests walk
// tables and touch no device, while the serial and replay tests open a transport and check the
// status and parts of the detail text in the OpenResult. Only the "auto" test takes its
// expectation from the machine, by listing the ports first. The last two tests share a fixture
// that makes a folder before each of them and removes it afterwards.
TEST(WindowsPortNames, ComPortsGoThroughTheDeviceNamespace) {
    const struct {
        const wchar_t* given;
        const wchar_t* device;
    } cases[] = {
        {L"COM7", L"\\\\.\\COM7"},
        {L"com12", L"\\\\.\\com12"},
        {L"\\\\.\\COM12", L"\\\\.\\COM12"},
        {L"\\\\?\\COM3", L"\\\\?\\COM3"},
        {L"\\\\.\\CNCA0", L"\\\\.\\CNCA0"},
        {L"COM", L"COM"},
        {L"COMX", L"COMX"},
        {L"COM1a", L"COM1a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(counter::link::ComDeviceName(c.given), c.device);
    }
}

TEST(WindowsPortNames, HardwareIdsGiveTheUsbId) {
    // Both numbers are read as hex, with & or + between them and in either letter case. Each needs
    // four hex digits, so VID_0E6G and PID_01 give no id, and neither does a vendor without a
    // product.
    const struct {
        const wchar_t* hardwareId;
        int vendorId;  // -1: no USB id
        int productId;
    } cases[] = {
        {L"USB\\VID_0E6A&PID_0103&REV_0100", 0x0E6A, 0x0103},
        {L"usb\\vid_0e6a&pid_0103", 0x0E6A, 0x0103},
        {L"FTDIBUS\\VID_0403+PID_6001+A1B2C3D4A\\0000", 0x0403, 0x6001},
        {L"ACPI\\PNP0501", -1, -1},
        {L"USB\\VID_0E6A", -1, -1},
        {L"USB\\VID_0E6G&PID_0103", -1, -1},
        {L"USB\\VID_0E6A&PID_01", -1, -1},
    };
    for (const auto& c : cases) {
        const auto id = counter::link::UsbIdOfHardwareId(c.hardwareId);
        if (c.vendorId < 0) {
            EXPECT_FALSE(id.has_value());
        } else {
            // An ASSERT, because the next two lines dereference the optional.
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(id->vendorId, c.vendorId);
            EXPECT_EQ(id->productId, c.productId);
        }
    }
}

TEST(WindowsPortNames, Utf8AndUtf16BothWays) {
    // Nine bytes become four UTF-16 units: for example E8 AE A1 is the one unit 8BA1, and C3 BC is
    // 00FC.
    const std::string utf8 = "\xE8\xAE\xA1\xE6\x95\xB0 \xC3\xBC";  // 计数 ü
    const auto wide = counter::WideFromUtf8(utf8);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, L"\u8BA1\u6570 \u00FC");
    EXPECT_EQ(counter::Utf8FromWide(*wide), utf8);
    // FF and FE occur in no valid UTF-8, so the conversion must report failure instead of putting
    // in replacement characters.
    EXPECT_FALSE(counter::WideFromUtf8("\xFF\xFE").has_value());
}

TEST(WindowsSerial, APortThatIsNotThereIsNotFound) {
    // The test counts on these high port numbers being unused; a machine that has one of them
    // would fail it.
    for (const char* linkString : {"serial:COM250", "serial:\\\\.\\COM251", "serial:com249"}) {
        const OpenResult opened = counter::link::OpenTransport(linkString, 0x0E6A, 0x0103);
        EXPECT_EQ(opened.status, LinkStatus::NotFound) << linkString;
        EXPECT_EQ(opened.transport, nullptr);
        EXPECT_NE(opened.detail.find("no such port"), std::string::npos) << opened.detail;
        // substr(7) cuts off "serial:", so the detail must name the port as it was given, prefix
        // and lower case included.
        EXPECT_NE(opened.detail.find(std::string(linkString).substr(7)), std::string::npos)
            << opened.detail;
    }
}

TEST(WindowsSerial, AFileIsNoSerialPort) {
    // The process id keeps runs that go on at the same time from sharing the file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("counter-not-a-port-" + std::to_string(GetCurrentProcessId()));
    // The temporary stream closes at the end of this statement, so the file is written and
    // released before the transport opens it.
    std::ofstream(file) << "x";
    const OpenResult opened = counter::link::OpenTransport(
        "serial:" + counter::Utf8FromWide(file.wstring()), 0x0E6A, 0x0103);
    // The name exists here, so the status must differ from the NotFound of an absent port.
    EXPECT_EQ(opened.status, LinkStatus::Failed);
    EXPECT_NE(opened.detail.find("is not a serial port"), std::string::npos) << opened.detail;
    std::filesystem::remove(file);
}

TEST(WindowsSerial, AutoFindsTheBridgeByItsUsbIdOnly) {
    const std::vector<counter::link::SerialPortInfo> ports = counter::link::ListSerialPorts().ports;
    int bridges = 0;
    for (const auto& port : ports) {
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(port.path.rfind("COM", 0), 0u) << port.path;
        // The conditional binds more loosely than &&, so a port adds 1 only if both ids match.
        bridges += port.vendorId == 0x0E6A && port.productId == 0x0103 ? 1 : 0;
    }
    const OpenResult opened = counter::link::OpenTransport("auto", 0x0E6A, 0x0103);
    // With exactly one bridge nothing is checked, since opening a real port can succeed or fail,
    // for instance when another program holds it.
    if (bridges == 0) {
        EXPECT_EQ(opened.status, LinkStatus::NotFound);
        // The detail shows ids as four upper-case hex digits with leading zeros kept, so 0x0E6A
        // reads 0E6A.
        EXPECT_NE(opened.detail.find("0E6A:0103"), std::string::npos) << opened.detail;
    } else if (bridges > 1) {
        EXPECT_EQ(opened.status, LinkStatus::AmbiguousDevice);
    }
    // A made-up id is on no machine.
    const OpenResult none = counter::link::OpenTransport("auto", 0xFFFE, 0xFFFD);
    EXPECT_EQ(none.status, LinkStatus::NotFound);
    EXPECT_NE(none.detail.find("FFFE:FFFD"), std::string::npos) << none.detail;
}

// A folder and a file whose names only UTF-16 holds (no ANSI code page has both).
class WideNamedFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name is built from wide strings throughout, so no narrow code page comes between.
        dir_ = std::filesystem::temp_directory_path() /
               (L"counter-\u8BA1\u6570\u5668-\u0416-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code remove_all reports a failure here instead of throwing out of the
        // teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Utf8(const std::filesystem::path& path) const {
        return counter::Utf8FromWide(path.wstring());
    }
    std::filesystem::path dir_;
};

TEST_F(WideNamedFolder, ReplayReadsAFileByItsWideName) {
    const std::filesystem::path file = dir_ / L"\u663E\u793A.bin";
    const std::vector<std::uint8_t> bytes = {0xC1, 0xAF, 0x06, 0x6D, 0x4F};
    // Binary mode writes the bytes unchanged, and the temporary stream closes before the replay
    // opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    counter::sim::ManualTime time;
    OpenResult opened = counter::link::OpenReplayTransport(Utf8(file), 1000.0, time);
    // An ASSERT, because the loop below uses the transport.
    ASSERT_EQ(opened.status, LinkStatus::Ok) << opened.detail;
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[16];
    std::size_t n = 0;
    // The loop does not count on one Read delivering all five bytes. It also ends on a status
    // other than Ok, and the comparison below then fails on the short result.
    while (got.size() < bytes.size() &&
           opened.transport->Read(buffer, std::chrono::milliseconds(100), n) == LinkStatus::Ok) {
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, bytes);

    const OpenResult missing =
        counter::link::OpenReplayTransport(Utf8(dir_ / L"\u65E0.bin"), 1.0, time);
    EXPECT_EQ(missing.status, LinkStatus::NotFound);
}

TEST_F(WideNamedFolder, TheConnectionStringComesFromTheWideEnvironment) {
    // The file is not created in this test, as only the string is compared and nothing is opened.
    const std::wstring value = L"replay:" + (dir_ / L"\u663E\u793A.bin").wstring();
    ASSERT_EQ(_wputenv_s(L"COUNTER_LINK", value.c_str()), 0);
    EXPECT_EQ(counter::link::LinkStringFromEnvironment(), Utf8(value));
    _wputenv_s(L"COUNTER_LINK", L"");
    EXPECT_EQ(counter::link::LinkStringFromEnvironment(), "auto");
}

}  // namespace
