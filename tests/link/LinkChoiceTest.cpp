// SPDX-License-Identifier: MIT
// The desktop tools' order of links: COUNTER_LINK over the remembered port over the
// bridge found by its USB id, with the unset, empty and "auto" values each tool meets.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LinkChoice.h"

namespace counter::link {
namespace {

TEST(LinkChoice, EnvironmentOverRememberedOverAutomatic) {
    using Value = std::optional<std::string_view>;
    const struct {
        Value environment;
        Value remembered;
        const char* linkString;
        LinkSource source;
        const char* port;
    } cases[] = {
        {std::nullopt, std::nullopt, "auto", LinkSource::Automatic, ""},
        {std::nullopt, "auto", "auto", LinkSource::Automatic, ""},
        {std::nullopt, "", "auto", LinkSource::Automatic, ""},
        {std::nullopt, "/dev/ttyUSB1", "serial:/dev/ttyUSB1", LinkSource::Remembered,
         "/dev/ttyUSB1"},
        {std::nullopt, "COM7", "serial:COM7", LinkSource::Remembered, "COM7"},
        // An empty variable is unset, as the libraries read it.
        {"", "/dev/ttyUSB1", "serial:/dev/ttyUSB1", LinkSource::Remembered, "/dev/ttyUSB1"},
        {"sim", "/dev/ttyUSB1", "sim", LinkSource::Environment, ""},
        {"serial:/dev/pts/4", "COM7", "serial:/dev/pts/4", LinkSource::Environment, ""},
        // "auto" set in the environment still wins over a remembered port.
        {"auto", "/dev/ttyUSB1", "auto", LinkSource::Environment, ""},
        {"sim:seed=3", std::nullopt, "sim:seed=3", LinkSource::Environment, ""},
    };
    for (const auto& c : cases) {
        const LinkChoice choice = ChooseLink(c.environment, c.remembered);
        const std::string name = std::string(c.environment.value_or("<unset>")) + " / " +
                                 std::string(c.remembered.value_or("<unset>"));
        EXPECT_EQ(choice.linkString, c.linkString) << name;
        EXPECT_EQ(choice.source, c.source) << name;
        EXPECT_EQ(choice.port, c.port) << name;
    }
}

// Automatic first, the system's ports in its order with the bridge marked, and a
// remembered port the system no longer lists kept at the end, marked missing.
TEST(LinkChoice, RowsKeepARememberedPortThatHasGone) {
    const std::vector<ListedPort> listed{{"/dev/ttyS0", false}, {"/dev/ttyUSB0", true}};
    const auto rows = [&](std::optional<std::string_view> remembered) {
        std::string text;
        for (const PortRow& row : PortRows(listed, remembered)) {
            text +=
                row.port + (row.bridge ? "+bridge" : "") + (row.missing ? "+missing" : "") + " ";
        }
        return text;
    };
    EXPECT_EQ(rows(std::nullopt), "auto /dev/ttyS0 /dev/ttyUSB0+bridge ");
    EXPECT_EQ(rows("auto"), "auto /dev/ttyS0 /dev/ttyUSB0+bridge ");
    EXPECT_EQ(rows("/dev/ttyUSB0"), "auto /dev/ttyS0 /dev/ttyUSB0+bridge ");
    EXPECT_EQ(rows("/dev/ttyUSB3"), "auto /dev/ttyS0 /dev/ttyUSB0+bridge /dev/ttyUSB3+missing ");
    EXPECT_EQ(PortRows({}, "COM7").back().missing, true);
}

// The port tried in the platform's own words and the menu entry, whatever the source;
// for "auto" without exactly one bridge, what the search found instead of the
// library's pointer to COUNTER_LINK.
TEST(LinkChoice, AFailureNamesThePortTriedAndTheMenu) {
    const std::string menu = "Choose the port with the window menu's entry “Port…”.";
    const std::vector<ListedPort> none{{"COM1", false}};
    const std::vector<ListedPort> one{{"COM1", false}, {"COM7", true}};
    const std::vector<ListedPort> two{{"/dev/ttyUSB0", true}, {"/dev/ttyUSB1", true}};
    const struct {
        LinkChoice choice;
        std::span<const ListedPort> listed;
        const char* library;
        std::string expected;
    } cases[] = {
        {ChooseLink(std::nullopt, "COM7"), none, "cannot open COM7: busy",
         "Port tried: COM7\ncannot open COM7: busy\n" + menu},
        {ChooseLink(std::nullopt, "/dev/ttyUSB0"), two, "", "Port tried: /dev/ttyUSB0\n" + menu},
        {ChooseLink("serial:/dev/pts/3", "COM7"), none, "no such port",
         "Port tried: /dev/pts/3\nno such port\n" + menu},
        {ChooseLink("sim:bogus", std::nullopt), none, "bad simulator setting",
         "Port tried: sim:bogus\nbad simulator setting\n" + menu},
        {ChooseLink(std::nullopt, std::nullopt), one, "cannot open COM7: gone",
         "Port tried: COM7\ncannot open COM7: gone\n" + menu},
        {ChooseLink(std::nullopt, std::nullopt), none, "name a port with COUNTER_LINK=serial:PATH",
         "Port tried: Automatic (the bridge)\nNo serial port has the bridge's USB id "
         "0E6A:0103.\n" +
             menu},
        {ChooseLink(std::nullopt, "auto"), two, "choose one with COUNTER_LINK=serial:PATH",
         "Port tried: Automatic (the bridge)\n2 serial ports have the bridge's USB id: "
         "/dev/ttyUSB0, /dev/ttyUSB1.\n" +
             menu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinkFailureDetail(c.choice, c.listed, c.library, Language::English), c.expected)
            << c.choice.linkString << " / " << c.library;
    }
    EXPECT_EQ(PortInUse(ChooseLink(std::nullopt, std::nullopt), one, Language::Chinese), "COM7");
    EXPECT_EQ(PortInUse(ChooseLink(std::nullopt, std::nullopt), two, Language::Chinese),
              "自动（MA101 转换器）");
}

}  // namespace
}  // namespace counter::link
