// SPDX-License-Identifier: MIT
// The tree `cmake --install` makes under a temporary DESTDIR with the package's
// prefix /usr: every file a Linux desktop expects in its place, libraries with
// versioned sonames, programs that find them without any build path, and the
// verdicts of the freedesktop validators and of groff on what we wrote.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct ShellResult {
    int status;
    std::string output;  // stdout and stderr together, as a user would read them
};

// The runs' output files live here, beside the install, never inside it.
const counter::test::TempDir& Scratch() {
    static const counter::test::TempDir scratch("install-tree");
    return scratch;
}

ShellResult RunShell(const std::string& command) {
    const counter::test::CommandResult run =
        counter::test::RunCommand(command + " 2>&1", Scratch().path());
    return {run.status, run.out};
}

using counter::test::ReadFile;
using counter::test::ShellQuote;

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// What the dynamic loader reads from an ELF file. Parsed here rather than from
// readelf's text so the test depends on no output format.
struct ElfDynamic {
    bool isElf = false;
    std::string soname;
    std::vector<std::string> needed;
    std::vector<std::string> searchPaths;  // RPATH and RUNPATH entries
};

template <typename Ehdr, typename Shdr, typename Dyn>
ElfDynamic ParseElf(const std::string& data) {
    ElfDynamic result;
    result.isElf = true;
    if (data.size() < sizeof(Ehdr)) {
        return result;
    }
    Ehdr header;
    std::memcpy(&header, data.data(), sizeof header);
    const auto section = [&](std::size_t index, Shdr& out) {
        const std::size_t at = header.e_shoff + index * sizeof(Shdr);
        if (index >= header.e_shnum || at + sizeof(Shdr) > data.size()) {
            return false;
        }
        std::memcpy(&out, data.data() + at, sizeof out);
        return true;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Shdr dynamic, strings;
        if (!section(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC ||
            !section(dynamic.sh_link, strings) ||
            dynamic.sh_offset + dynamic.sh_size > data.size()) {
            continue;
        }
        const auto text = [&](std::uint64_t offset) {
            const std::size_t at = strings.sh_offset + offset;
            return at < data.size() ? std::string(data.c_str() + at) : std::string();
        };
        for (std::size_t at = dynamic.sh_offset;
             at + sizeof(Dyn) <= dynamic.sh_offset + dynamic.sh_size; at += sizeof(Dyn)) {
            Dyn entry;
            std::memcpy(&entry, data.data() + at, sizeof entry);
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_SONAME) {
                result.soname = text(entry.d_un.d_val);
            } else if (entry.d_tag == DT_NEEDED) {
                result.needed.push_back(text(entry.d_un.d_val));
            } else if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) {
                for (const std::string& path : Split(text(entry.d_un.d_val), ':')) {
                    result.searchPaths.push_back(path);
                }
            }
        }
    }
    return result;
}

ElfDynamic ReadElf(const fs::path& path) {
    const std::string data = ReadFile(path);
    if (data.size() < EI_NIDENT || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0) {
        return {};
    }
    if (data[EI_CLASS] == ELFCLASS64) {
        return ParseElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(data);
    }
    return ParseElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(data);
}

// Width and height from a PNG's IHDR chunk, which always comes first.
std::pair<std::uint32_t, std::uint32_t> PngSize(const fs::path& path) {
    const std::string data = ReadFile(path);
    if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        data.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    const auto be32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value = (value << 8) | static_cast<unsigned char>(data[at + i]);
        }
        return value;
    };
    return {be32(16), be32(20)};
}

// libNAME.so.N: what the loader looks for, with the major version in it.
bool IsVersionedSoname(const std::string& name) {
    const std::size_t so = name.find(".so.");
    const std::string version = so == std::string::npos ? "" : name.substr(so + 4);
    return name.rfind("lib", 0) == 0 && !version.empty() &&
           version.find_first_not_of("0123456789") == std::string::npos;
}

bool ToolMissing(const char* tool) {
    return std::string(tool).find("NOTFOUND") != std::string::npos;
}

const std::vector<std::string> kPrograms = Split(EXPECTED_PROGRAMS, ',');
const std::vector<std::string> kLibraries = Split(EXPECTED_LIBRARIES, ',');

class InstalledTree : public ::testing::Test {
  protected:
    // One install per test program: ctest runs each case in a process of its own.
    static void SetUpTestSuite() {
        root_ = Scratch() / "destdir";
        fs::create_directories(root_);
        install_ =
            RunShell("DESTDIR=" + ShellQuote(root_) +
                     " '" CMAKE_COMMAND "' --install '" COUNTER_BINARY_DIR "' --prefix /usr");
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.output; }

    static fs::path Usr(const std::string& relative) { return root_ / "usr" / relative; }

    static std::vector<fs::path> InstalledFiles() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    static inline fs::path root_;
    static inline ShellResult install_;
};

TEST_F(InstalledTree, HoldsEveryPieceInItsPlace) {
    std::vector<std::string> expected;
    for (const std::string& program : kPrograms) {
        expected.push_back(INSTALL_BINDIR "/" + program);
        expected.push_back(INSTALL_MANDIR "/man1/" + program + ".1.gz");
    }
    for (const std::string& library : kLibraries) {
        expected.push_back(INSTALL_PRIVATE_LIBDIR "/" + library);
        // Private: nothing in the system's library folder itself.
        const fs::path systemFolder = fs::path(INSTALL_PRIVATE_LIBDIR).parent_path();
        EXPECT_FALSE(fs::exists(Usr((systemFolder / library).string()))) << library;
    }
    expected.push_back(UDEV_RULES_DIR "/70-kelvray-counter.rules");
    expected.push_back(INSTALL_DOCDIR "/copyright");
    expected.push_back(INSTALL_DOCDIR "/changelog.gz");
    expected.push_back(INSTALL_DOCDIR "/README.md");
    expected.push_back(INSTALL_DOCDIR "/examples/A6_V12.hex");
    if (EXPECT_GUI) {
        expected.push_back(INSTALL_DATADIR "/applications/" APP_ID ".desktop");
        expected.push_back(INSTALL_DATADIR "/metainfo/" APP_ID ".metainfo.xml");
        expected.push_back(INSTALL_DATADIR "/mime/packages/" APP_ID ".xml");
        expected.push_back(INSTALL_DATADIR "/icons/hicolor/scalable/apps/" APP_ID ".svg");
        for (const char* size : {"16x16", "32x32", "48x48"}) {
            expected.push_back(INSTALL_DATADIR "/icons/hicolor/" + std::string(size) +
                               "/apps/" APP_ID ".png");
        }
    }
    for (const std::string& relative : expected) {
        EXPECT_TRUE(fs::exists(Usr(relative))) << "missing: /usr/" << relative;
    }
    for (const std::string& program : kPrograms) {
        const fs::perms perms = fs::status(Usr(INSTALL_BINDIR "/" + program)).permissions();
        EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << program;
    }
}

TEST_F(InstalledTree, WritesNothingOutsideThePrefix) {
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_EQ(entry.path().filename(), "usr")
            << "installed outside the prefix: " << entry.path();
    }
}

TEST_F(InstalledTree, LibrariesCarryVersionedSonames) {
    ASSERT_FALSE(kLibraries.empty());
    for (const std::string& library : kLibraries) {
        const fs::path path = Usr(INSTALL_PRIVATE_LIBDIR "/" + library);
        EXPECT_TRUE(IsVersionedSoname(library)) << library;
        const ElfDynamic elf = ReadElf(path);
        ASSERT_TRUE(elf.isElf) << path;
        EXPECT_EQ(elf.soname, library) << path;
        // The soname is the link to the fully versioned file, as ldconfig keeps it.
        EXPECT_TRUE(fs::is_symlink(path)) << path;
        EXPECT_TRUE(fs::is_regular_file(path)) << "dangling: " << path;
    }
}

// Every program holds a search path relative to itself that leads to the private
// library folder (the programs in bin/ the one this build sets); the libraries,
// which load nothing of ours, hold none. The loader then finds our libraries from
// the installed tree alone, and nothing of ours lies in the system's library folders.
TEST_F(InstalledTree, ProgramsFindTheirLibrariesFromTheTree) {
    const std::vector<std::string> wanted = Split(INSTALL_RPATH, ':');
    ASSERT_FALSE(wanted.empty());
    const fs::path privateFolder = fs::weakly_canonical(Usr(INSTALL_PRIVATE_LIBDIR));
    for (const fs::path& file : InstalledFiles()) {
        const ElfDynamic elf = ReadElf(file);
        if (!elf.isElf) {
            continue;
        }
        if (fs::weakly_canonical(file.parent_path()) == privateFolder) {
            EXPECT_TRUE(elf.searchPaths.empty()) << file;
            continue;
        }
        if (file.parent_path() == Usr(INSTALL_BINDIR)) {
            EXPECT_EQ(elf.searchPaths, wanted) << file;
        }
        ASSERT_EQ(elf.searchPaths.size(), 1u) << file;
        const std::string& path = elf.searchPaths.front();
        ASSERT_EQ(path.rfind("$ORIGIN/", 0), 0u) << file << ": " << path;
        EXPECT_EQ(fs::weakly_canonical(file.parent_path() / path.substr(8)), privateFolder)
            << file << ": " << path;
        for (const std::string& needed : elf.needed) {
            if (std::find(kLibraries.begin(), kLibraries.end(), needed) != kLibraries.end()) {
                EXPECT_TRUE(fs::exists(privateFolder / needed))
                    << file << " cannot find " << needed;
            }
        }
    }
}

// The programs as they lie in the build tree search only folders relative to
// themselves: no empty entry (the loader reads one as the working folder, so a
// library planted where a user runs a program would be loaded) and no other path.
TEST(BuildTree, ProgramsSearchOnlyFoldersRelativeToThemselves) {
    int programs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(COUNTER_BINARY_DIR)) {
        const std::string folder = entry.path().parent_path().filename().string();
        if (!entry.is_regular_file() || entry.is_symlink() ||
            entry.path().string().find("/CMakeFiles/") != std::string::npos) {
            continue;
        }
        const ElfDynamic elf = ReadElf(entry.path());
        if (!elf.isElf || elf.searchPaths.empty()) {
            continue;
        }
        ++programs;
        for (const std::string& path : elf.searchPaths) {
            EXPECT_EQ(path.rfind("$ORIGIN", 0), 0u) << entry.path() << " searches '" << path << "'";
        }
    }
    EXPECT_GT(programs, 0) << "no program of the build carries a search path";
}

// --version from the installed copies, with nothing of the build in the
// environment; a system-folder install is given its library folder as ld.so.conf
// would.
TEST_F(InstalledTree, ProgramsAnswerVersion) {
    const std::string libraryPath =
        std::string(INSTALL_RPATH).empty()
            ? "LD_LIBRARY_PATH=" + ShellQuote(Usr(INSTALL_PRIVATE_LIBDIR)) + " "
            : "";
    for (const std::string& program : kPrograms) {
        const ShellResult run =
            RunShell("env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen " + libraryPath +
                     "timeout 10 " + ShellQuote(Usr(INSTALL_BINDIR "/" + program)) + " --version");
        EXPECT_EQ(run.status, 0) << program << ": " << run.output;
        EXPECT_NE(run.output.find(PROJECT_VERSION), std::string::npos)
            << program << ": " << run.output;
    }
}

// A path into the build or the source tree, as a leak would spell it: the folder, a
// slash and the name of something in it. The folder alone is no evidence: a clone at
// a path as short as /p has its two characters in any binary by chance.
std::vector<std::string> PathsInto(const fs::path& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(folder)) {
        paths.push_back((folder / entry.path().filename()).string());
    }
    return paths;
}

TEST_F(InstalledTree, HoldsNoBuildPaths) {
    std::vector<std::string> buildPaths = PathsInto(COUNTER_BINARY_DIR);
    for (const std::string& path : PathsInto(COUNTER_SOURCE_DIR)) {
        buildPaths.push_back(path);
    }
    ASSERT_NE(std::find(buildPaths.begin(), buildPaths.end(),
                        (fs::path(COUNTER_SOURCE_DIR) / "CMakeLists.txt").string()),
              buildPaths.end());
    for (const fs::path& file : InstalledFiles()) {
        const bool elf = ReadElf(file).isElf;
        if (elf && !RELEASE_BUILD) {
            continue;  // debug information and sanitizer reports name their sources
        }
        std::string data = ReadFile(file);
        if (file.extension() == ".gz") {
            data = RunShell("gzip -dc " + ShellQuote(file)).output;
        }
        for (const std::string& path : buildPaths) {
            EXPECT_EQ(data.find(path), std::string::npos) << file << " holds " << path;
        }
    }
}

TEST_F(InstalledTree, DesktopEntryAndMetainfoPassTheValidators) {
    if (!EXPECT_GUI) {
        GTEST_SKIP() << "built without the desktop application";
    }
    ASSERT_FALSE(ToolMissing(DESKTOP_FILE_VALIDATE))
        << "desktop-file-validate missing: install desktop-file-utils";
    ASSERT_FALSE(ToolMissing(APPSTREAMCLI)) << "appstreamcli missing: install appstream";
    const fs::path desktop = Usr(INSTALL_DATADIR "/applications/" APP_ID ".desktop");
    const fs::path metainfo = Usr(INSTALL_DATADIR "/metainfo/" APP_ID ".metainfo.xml");
    const ShellResult entry = RunShell("'" DESKTOP_FILE_VALIDATE "' " + ShellQuote(desktop));
    EXPECT_EQ(entry.status, 0) << entry.output;
    EXPECT_EQ(entry.output, "") << "hints or warnings: " << entry.output;
    const ShellResult info =
        RunShell("'" APPSTREAMCLI "' validate --no-net --no-color " + ShellQuote(metainfo));
    EXPECT_EQ(info.status, 0) << info.output;
    // The tree as a whole: the launchable names an installed entry whose icon exists.
    const ShellResult tree = RunShell("'" APPSTREAMCLI "' validate-tree --no-net --no-color " +
                                      ShellQuote(root_ / "usr"));
    EXPECT_EQ(tree.status, 0) << tree.output;

    const std::string entryText = ReadFile(desktop);
    EXPECT_NE(entryText.find("\nIcon=" APP_ID "\n"), std::string::npos);
    EXPECT_NE(entryText.find("\nCategories=Development;Electronics;\n"), std::string::npos);
    // Opened from a file manager: the file comes as the one argument, for raw images
    // and Intel HEX alike, and the software centre knows the same types.
    EXPECT_NE(entryText.find("\nExec=counter-updater %f\n"), std::string::npos);
    EXPECT_NE(entryText.find("\nMimeType=application/octet-stream;text/x-hex;\n"),
              std::string::npos);
    const std::string infoText = ReadFile(metainfo);
    EXPECT_NE(infoText.find("<launchable type=\"desktop-id\">" APP_ID ".desktop</launchable>"),
              std::string::npos);
    EXPECT_NE(infoText.find("version=\"" PROJECT_VERSION "\""), std::string::npos);
    for (const char* type : {"application/octet-stream", "text/x-hex"}) {
        EXPECT_NE(infoText.find(std::string("<mediatype>") + type + "</mediatype>"),
                  std::string::npos)
            << type;
    }
    // Both languages of the interface, in the entry and in the metainfo.
    EXPECT_NE(entryText.find("\nName=Counter Updater\n"), std::string::npos);
    EXPECT_NE(entryText.find(
                  "\nName[zh_CN]=\u667A\u80FD\u70B9\u9A8C\u949E\u673A\u5347\u7EA7\u7A0B\u5E8F\n"),
              std::string::npos);
    EXPECT_NE(infoText.find("<name xml:lang=\"zh-CN\">"), std::string::npos);
    const std::size_t languages = infoText.find("<languages>");
    ASSERT_NE(languages, std::string::npos);
    const std::string languageList =
        infoText.substr(languages, infoText.find("</languages>") - languages);
    EXPECT_NE(languageList.find(">zh_CN</lang>"), std::string::npos);
    EXPECT_NE(languageList.find(">en</lang>"), std::string::npos);
}

// The MIME package gives the HEX names a type the desktop entry lists, so a file
// manager offers the tool for them.
TEST_F(InstalledTree, MimePackageTypesTheHexNamesTheDesktopEntryOpens) {
    if (!EXPECT_GUI) {
        GTEST_SKIP() << "no desktop application in this build";
    }
    if (ToolMissing(UPDATE_MIME_DATABASE)) {
        GTEST_SKIP() << "update-mime-database is not installed";
    }
    const fs::path database = Scratch() / "mime";
    fs::create_directories(database / "packages");
    fs::copy_file(Usr(INSTALL_DATADIR "/mime/packages/" APP_ID ".xml"),
                  database / "packages" / APP_ID ".xml");
    const ShellResult update =
        RunShell("'" UPDATE_MIME_DATABASE "' " + ShellQuote(database) + " 2>&1");
    ASSERT_EQ(update.status, 0) << update.output;
    const std::string globs = ReadFile(database / "globs2");
    for (const char* name : {"*.hex", "*.ihx", "*.ihex"}) {
        EXPECT_NE(globs.find(std::string("text/x-hex:") + name), std::string::npos)
            << name << " in\n"
            << globs;
    }
    const std::string entry = ReadFile(Usr(INSTALL_DATADIR "/applications/" APP_ID ".desktop"));
    EXPECT_NE(entry.find("text/x-hex;"), std::string::npos) << entry;
}

TEST_F(InstalledTree, IconsHaveTheSizeOfTheirFolder) {
    if (!EXPECT_GUI) {
        GTEST_SKIP() << "built without the desktop application";
    }
    for (const std::uint32_t size : {16u, 32u, 48u}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        const fs::path png = Usr(INSTALL_DATADIR "/icons/hicolor/" + dir + "/apps/" APP_ID ".png");
        EXPECT_EQ(PngSize(png), std::make_pair(size, size)) << png;
    }
    const std::string svg =
        ReadFile(Usr(INSTALL_DATADIR "/icons/hicolor/scalable/apps/" APP_ID ".svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST_F(InstalledTree, ManualPagesRenderCleanly) {
    ASSERT_FALSE(ToolMissing(GROFF)) << "groff missing: install groff-base";
    for (const std::string& program : kPrograms) {
        const fs::path page = Usr(INSTALL_MANDIR "/man1/" + program + ".1.gz");
        const std::string roff = RunShell("gzip -dc " + ShellQuote(page)).output;
        EXPECT_NE(roff.find(".SH NAME\n" + program + " \\- "), std::string::npos) << page;
        EXPECT_NE(roff.find(".SH SYNOPSIS"), std::string::npos) << page;
        EXPECT_NE(roff.find(PROJECT_VERSION), std::string::npos) << page;
        // Taken from the program's own --help, which names both options.
        EXPECT_NE(roff.find("\\-\\-help"), std::string::npos) << page << " documents no options";
        EXPECT_NE(roff.find("\\-\\-version"), std::string::npos)
            << page << " documents no --version";
        // Warnings of every kind, as lintian asks man for them.
        const ShellResult render = RunShell("gzip -dc " + ShellQuote(page) +
                                            " | LC_ALL=C.UTF-8 '" GROFF "' -man -Tutf8 -ww -z");
        EXPECT_EQ(render.status, 0) << page;
        EXPECT_EQ(render.output, "") << page;
    }
}

TEST_F(InstalledTree, CounterctlPageDocumentsCommandsAndExitStatuses) {
    const std::string roff =
        RunShell("gzip -dc " + ShellQuote(Usr(INSTALL_MANDIR "/man1/counterctl.1.gz"))).output;
    const std::size_t commands = roff.find(".SH COMMANDS");
    const std::size_t exitStatus = roff.find(".SH \"EXIT STATUS\"");
    ASSERT_NE(commands, std::string::npos);
    ASSERT_NE(exitStatus, std::string::npos);
    EXPECT_LT(commands, exitStatus);
    EXPECT_NE(roff.find(".SS \"counterctl inspect\"", commands), std::string::npos);
    // Every status its own entry, the two-digit ones too.
    for (int status = 0; status <= 12; ++status) {
        EXPECT_NE(roff.find(".TP\n" + std::to_string(status) + "\n", exitStatus), std::string::npos)
            << "exit status " << status;
    }
}

// sysfs spells USB ids in lower case and udev compares them as strings; the uaccess
// tag only takes effect in a rule file sorting before 73-seat-late.rules.
TEST_F(InstalledTree, UdevRuleGivesTheSeatTheBridge) {
    const fs::path rule = Usr(UDEV_RULES_DIR "/70-kelvray-counter.rules");
    EXPECT_LT(std::stoi(rule.filename().string()), 73);
    std::istringstream lines(ReadFile(rule));
    std::string line;
    int ttyRules = 0;
    while (std::getline(lines, line)) {
        if (line.find("SUBSYSTEM==\"tty\"") == std::string::npos) {
            continue;
        }
        ++ttyRules;
        for (const char* part :
             {"ATTRS{idVendor}==\"0e6a\"", "ATTRS{idProduct}==\"0103\"", "TAG+=\"uaccess\"",
              "ENV{ID_MM_DEVICE_IGNORE}=\"1\"", "SYMLINK+=\"kelvray-counter\""}) {
            EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
        }
    }
    EXPECT_EQ(ttyRules, 1);
}

// Each bridge's own link: by serial number when it has one, else by its USB path,
// never both, and only for the bridge's port (the flag the tty line sets). udevadm is
// not there to run the rule, so its order is what is checked.
TEST_F(InstalledTree, UdevRuleNamesEachBridgeStably) {
    const std::string rule = ReadFile(Usr(UDEV_RULES_DIR "/70-kelvray-counter.rules"));
    std::vector<std::string> lines;
    std::istringstream in(rule);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    const auto at = [&](const std::string& part) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
        return found == lines.end() ? -1 : static_cast<int>(found - lines.begin());
    };
    const int bridge = at("SYMLINK+=\"kelvray-counter\", ENV{KELVRAY_COUNTER}=\"1\"");
    const int guard = at("ENV{KELVRAY_COUNTER}!=\"1\", GOTO=\"kelvray_counter_end\"");
    const int serial = at("SYMLINK+=\"kelvray-counter-serial-$env{ID_SERIAL_SHORT}\"");
    const int path = at("SYMLINK+=\"kelvray-counter-path-$env{ID_PATH}\"");
    const int end = at("LABEL=\"kelvray_counter_end\"");
    ASSERT_GE(bridge, 0) << rule;
    EXPECT_LT(bridge, guard);
    EXPECT_LT(guard, at("IMPORT{builtin}=\"usb_id\""));
    EXPECT_LT(guard, at("IMPORT{builtin}=\"path_id\""));
    EXPECT_LT(at("IMPORT{builtin}=\"usb_id\""), serial);
    EXPECT_LT(at("IMPORT{builtin}=\"path_id\""), path);
    ASSERT_GE(serial, 0) << rule;
    EXPECT_NE(lines[static_cast<std::size_t>(serial)].find("ENV{ID_SERIAL_SHORT}==\"?*\""),
              std::string::npos);
    EXPECT_NE(lines[static_cast<std::size_t>(serial)].find("GOTO=\"kelvray_counter_end\""),
              std::string::npos)
        << "a bridge with a serial number gets no path link as well";
    EXPECT_LT(serial, path);
    ASSERT_GE(path, 0) << rule;
    EXPECT_NE(lines[static_cast<std::size_t>(path)].find("ENV{ID_PATH}==\"?*\""),
              std::string::npos);
    EXPECT_LT(path, end);
}

}  // namespace
