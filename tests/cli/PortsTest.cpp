// SPDX-License-Identifier: MIT
// counterctl ports on ports of the test's own: the lines as they always were, and the
// JSON that gives a script each field apart, the system's stable names included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PortsCommand.h"

namespace {

using counter::link::DeviceLink;
using counter::link::SerialPortInfo;

// Each row pins a different case: -1 stands for an id the port doesn't have, and an empty
// description is kept apart from std::nullopt, so both need a row.
const std::vector<SerialPortInfo> kPorts = {
    {"/dev/ttyUSB0", 0x0E6A, 0x0103, "MA101 \"bridge\""},
    {"/dev/ttyUSB1", 0x0403, 0x6001, ""},
    {"/dev/ttyS0", -1, -1, std::nullopt},
    {"/dev/ttyACM0", 0x0E6A, 0x6001, std::nullopt},  // the bridge's vendor, not its product
};

// The second field ties a link to its port by path. The plain name comes first here, yet both
// tests expect it last, so output that merely kept this order would fail.
const std::vector<DeviceLink> kBridgeLinks = {
    {"/dev/kelvray-counter", "/dev/ttyUSB0"},
    {"/dev/kelvray-counter-serial-A1", "/dev/ttyUSB0"},
};

TEST(PortsListing, TheLinesStayAsTheyWere) {
    // An empty description still gets its tab (ttyUSB1), while an absent one ends the line after
    // the ids (ttyACM0). Without ids a lone "-" replaces the pair.
    EXPECT_EQ(counter::cli::PortsTable(kPorts, kBridgeLinks),
              "* /dev/ttyUSB0\t0E6A:0103\tMA101 \"bridge\"\t/dev/kelvray-counter-serial-A1 "
              "/dev/kelvray-counter\n"
              "  /dev/ttyUSB1\t0403:6001\t\n"
              "  /dev/ttyS0\t-\n"
              "  /dev/ttyACM0\t0E6A:6001\n");
    // Links alone make no row: with no ports the text is empty, without even a newline.
    EXPECT_EQ(counter::cli::PortsTable({}, kBridgeLinks), "");
}

TEST(PortsListing, JsonHasEachFieldApartAndEveryStableLink) {
    std::vector<DeviceLink> links = kBridgeLinks;
    // This target isn't a bridge, so the case shows that links are listed whatever the "bridge"
    // value.
    links.push_back({"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/ttyUSB1"});
    links.push_back({"/dev/serial/by-id/usb-Kelvray_MA101_A1-if00", "/dev/ttyUSB0"});
    EXPECT_EQ(
        counter::cli::JsonText(counter::cli::PortsJson(kPorts, links)),
        R"([{"path": "/dev/ttyUSB0", "vendorId": "0E6A", "productId": "0103", )"
        R"("description": "MA101 \"bridge\"", "bridge": true, "links": )"
        R"(["/dev/kelvray-counter-serial-A1", "/dev/serial/by-id/usb-Kelvray_MA101_A1-if00", )"
        R"("/dev/kelvray-counter"]}, )"
        R"({"path": "/dev/ttyUSB1", "vendorId": "0403", "productId": "6001", )"
        R"("description": "", "bridge": false, "links": )"
        R"(["/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"]}, )"
        R"({"path": "/dev/ttyS0", "vendorId": null, "productId": null, )"
        R"("description": null, "bridge": false, "links": []}, )"
        R"({"path": "/dev/ttyACM0", "vendorId": "0E6A", "productId": "6001", )"
        R"("description": null, "bridge": false, "links": []}])");
    // No ports still gives an empty array, so a script always has JSON to parse.
    EXPECT_EQ(counter::cli::JsonText(counter::cli::PortsJson({}, links)), "[]");
}

}  // namespace
