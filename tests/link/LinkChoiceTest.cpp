// SPDX-License-Identifier: MIT
// The desktop tools' order of links: COUNTER_LINK over the remembered port over the
// bridge found by its USB id, with the unset, empty and "auto" values each tool meets.
#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
}  // namespace counter::link
