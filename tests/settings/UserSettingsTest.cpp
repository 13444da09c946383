// SPDX-License-Identifier: MIT
// Where the settings file lives on each platform, and the remembered folder: kept as
// the folder of the file loaded, given back only while it is still a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TestSupport.h"
#include "UserSettings.h"

namespace counter {
namespace {

// Checks UserSettingsPath, RememberFolderOf and RememberedFolder without the real environment or a
// real settings file: variables come from a map through a lookup lambda, and values go to an
// in-memory store. The path cases are a table run through one loop. The folder tests write through
// the store, or plant a value straight in its map, and read it back against a TempDir, because the
// answer depends on what exists on disk.
class MapStore final : public SettingsStore {
  public:
    std::optional<std::string> Get(std::string_view key) const override {
        // The map's default ordering cannot search by string_view, so the key is copied into a
        // string first.
        const auto found = values.find(std::string(key));
        // A key stored with empty text comes back as an empty string, not as nullopt.
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    bool Set(std::string_view key, std::string_view value) override {
        // Refuses before touching the map, so a failed Set leaves no trace that a test could
        // mistake for a stored value.
        if (!writable) {
            return false;
        }
        values[std::string(key)] = value;
        return true;
    }
    std::map<std::string, std::string> values;
    bool writable = true;
};

TEST(UserSettings, TheFileLivesInTheUsersConfigurationFolder) {
    using Vars = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        SettingsPlatform platform;
        Vars vars;
        std::optional<std::filesystem::path> expected;
    };
    const std::filesystem::path tail = std::filesystem::path("counter-updater") / "settings.ini";
    const Case cases[] = {
        {"XDG_CONFIG_HOME wins over HOME",
         SettingsPlatform::Posix,
         {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/tech"}},
         std::filesystem::path("/cfg") / tail},
        {"HOME's .config without XDG_CONFIG_HOME",
         SettingsPlatform::Posix,
         {{"HOME", "/home/tech"}},
         std::filesystem::path("/home/tech/.config") / tail},
        {"an empty XDG_CONFIG_HOME counts as unset",
         SettingsPlatform::Posix,
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/tech"}},
         std::filesystem::path("/home/tech/.config") / tail},
        {"a relative XDG_CONFIG_HOME counts as unset",
         SettingsPlatform::Posix,
         {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/tech"}},
         std::filesystem::path("/home/tech/.config") / tail},
        {"nowhere without HOME", SettingsPlatform::Posix, {{"APPDATA", "/appdata"}}, std::nullopt},
        {"APPDATA on Windows",
         SettingsPlatform::Windows,
         {{"APPDATA", "/appdata"}, {"XDG_CONFIG_HOME", "/cfg"}},
         std::filesystem::path("/appdata") / tail},
        {"nowhere on Windows without APPDATA",
         SettingsPlatform::Windows,
         {{"HOME", "/home/tech"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The platform and the variables are both arguments, so the Windows and Posix rows run on
        // any host.
        const auto lookup = [&c](std::string_view name) -> std::optional<std::filesystem::path> {
            const auto found = c.vars.find(std::string(name));
            if (found == c.vars.end()) {
                return std::nullopt;
            }
            // A variable set to "" arrives as an empty path rather than nullopt, so
            // UserSettingsPath itself has to treat it as unset.
            return std::filesystem::path(found->second);
        };
        EXPECT_EQ(UserSettingsPath(c.platform, lookup), c.expected) << c.what;
    }
}

TEST(UserSettings, TheFolderOfTheFileLoadedComesBackWhileItIsAFolder) {
    const test::TempDir dir("settings-folder");
    const std::filesystem::path file = dir.Write("firmware/A6_V12.bin", "AB");
    MapStore store;
    EXPECT_EQ(RememberedFolder(store, kLastFirmwareFolderKey), std::nullopt);
    ASSERT_TRUE(RememberFolderOf(store, kLastFirmwareFolderKey, file));
    EXPECT_EQ(RememberedFolder(store, kLastFirmwareFolderKey), dir / "firmware");
    // Another key is another value: the port choice will not read the folder.
    EXPECT_EQ(RememberedFolder(store, "online/port"), std::nullopt);

    // Only the folder goes and the stored value stays, so the nullopt below must come from a check
    // made at reading time.
    std::filesystem::remove_all(dir / "firmware");
    EXPECT_EQ(RememberedFolder(store, kLastFirmwareFolderKey), std::nullopt);
}

TEST(UserSettings, AValueThatIsNoFolderIsNoStart) {
    const test::TempDir dir("settings-folder");
    const std::filesystem::path file = dir.Write("A6_V12.bin", "AB");
    // The third value exists on disk but is a file, so a mere existence check would let it
    // through. The last holds the byte FF, which never occurs in UTF-8.
    for (const std::string& value : {std::string(), std::string("relative/folder"), file.string(),
                                     std::string("\x01garbage\xFF")}) {
        MapStore store;
        store.values[std::string(kLastFirmwareFolderKey)] = value;
        EXPECT_EQ(RememberedFolder(store, kLastFirmwareFolderKey), std::nullopt) << value;
    }
}

TEST(UserSettings, AStoreThatCannotWriteSaysSo) {
    MapStore store;
    store.writable = false;
    EXPECT_FALSE(RememberFolderOf(store, kLastFirmwareFolderKey, "/firmware/A6_V12.bin"));
    EXPECT_TRUE(store.values.empty());
    // With writing allowed again, the refusal below cannot come from Set.
    store.writable = true;
    // A bare name has no folder to remember.
    EXPECT_FALSE(RememberFolderOf(store, kLastFirmwareFolderKey, "A6_V12.bin"));
    EXPECT_TRUE(store.values.empty());
}

}  // namespace
}  // namespace counter
