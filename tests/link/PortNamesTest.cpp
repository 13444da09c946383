// SPDX-License-Identifier: MIT
// What names one port: the COM names in every spelling Windows takes, and device paths
// whose symlinks, relative spellings and absence still give one identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "PortNames.h"

namespace counter::link {
namespace {

namespace fs = std::filesystem;

TEST(PortNames, ComNamesInAnySpellingAreOnePort) {
    const struct {
        const char* text;
        bool com;
        const char* key;
    } cases[] = {
        {"COM7", true, "COM7"},
        {"com7", true, "COM7"},
        {"Com7", true, "COM7"},
        {"cOM12", true, "COM12"},
        {"\\\\.\\COM7", false, "COM7"},
        {"\\\\.\\com7", false, "COM7"},
        {"\\\\?\\Com3", false, "COM3"},
        {"COM", false, "COM"},
        {"COMx", false, "COMx"},
        {"COM7a", false, "COM7a"},
        {"LPT1", false, "LPT1"},
        {"\\\\.\\pipe\\x", false, "\\\\.\\pipe\\x"},
        {"/dev/ttyUSB0", false, "/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsComPortName(c.text), c.com) << c.text;
        EXPECT_EQ(WindowsPortKey(c.text), c.key) << c.text;
    }
}

TEST(PortNames, ADevicePathIsOnePortHoweverItIsSpelled) {
    const fs::path dir = fs::temp_directory_path() / ("port-names-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    const fs::path device = dir / "ttyFAKE0";
    {
        std::FILE* f = std::fopen(device.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    fs::create_symlink(device, dir / "ttyLINK");
    const std::string identity = PortIdentity("serial:" + device.string());
    EXPECT_EQ(identity, "serial:" + fs::canonical(device).string());
    EXPECT_EQ(PortIdentity("serial:" + (dir / "ttyLINK").string()), identity) << "a symlink";
    EXPECT_EQ(PortIdentity("serial:" + (dir / "sub" / ".." / "ttyFAKE0").string()), identity);
    // A device that is not there yet still has one spelling per place.
    EXPECT_EQ(PortIdentity("serial:" + (dir / "sub" / ".." / "ttyGONE").string()),
              PortIdentity("serial:" + (dir / "ttyGONE").string()));
    // Link strings of other kinds are their own identity.
    EXPECT_EQ(PortIdentity("sim"), "sim");
    EXPECT_EQ(PortIdentity("replay:/tmp/x"), "replay:/tmp/x");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace counter::link
