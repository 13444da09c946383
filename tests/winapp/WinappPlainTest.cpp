// SPDX-License-Identifier: MIT
// What counter-updater.exe computes without Windows, on every build: where its main
// window and About box stand, how far a unit label grows for its text, and the line
// of the message log, whose four fields read back exactly whatever they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WinGeometry.h"
#include "WinMessageLog.h"

namespace counter::win {
namespace {

TEST(WinappPlain, AWindowIsCentredAcrossByWidthsAndDownByHeights) {
    struct Case {
        const char* what;
        Box window, over, screen;
        Corner expected;
    };
    const Box screen{0, 0, 1280, 900};
    const Case cases[] = {
        // Each axis by its own sizes: the width in the height's place is 87 pixels off.
        {"main window on the screen", {0, 0, 686, 511}, screen, screen, {297, 194}},
        {"About box over the window", {0, 0, 358, 120}, {297, 194, 983, 705}, screen, {461, 389}},
        {"an odd pixel goes right and down", {0, 0, 3, 3}, {10, 20, 16, 26}, screen, {11, 21}},
        // The owner half off the screen: the box moves back onto it, no further.
        {"owner off the left and top", {0, 0, 358, 120}, {-600, -400, 86, 111}, screen, {0, 0}},
        {"owner off the right and bottom",
         {0, 0, 358, 120},
         {1000, 800, 1686, 1311},
         screen,
         {922, 780}},
        {"larger than the screen", {0, 0, 1400, 1000}, screen, screen, {0, 0}},
        {"a screen that does not start at 0",
         {0, 0, 100, 50},
         {-1920, 0, 0, 1080},
         {-1920, 0, 0, 1080},
         {-1010, 515}},
    };
    for (const Case& c : cases) {
        const Corner corner = CentredCorner(c.window, c.over, c.screen);
        EXPECT_EQ(corner.x, c.expected.x) << c.what;
        EXPECT_EQ(corner.y, c.expected.y) << c.what;
    }
}

TEST(WinappPlain, ALabelGrowsToItsTextAndNeverShrinks) {
    // The unit label of the template: 8 x 8 dialog units, 12 x 13 pixels.
    const Extent unit{12, 13};
    struct Case {
        const char* what;
        Extent needed;
        bool growDown;
        Extent expected;
    };
    const Case cases[] = {
        {"\"pcs\" with its descender", {18, 14}, true, {18, 14}},
        {"the yen sign", {7, 13}, true, {12, 13}},
        {"a stored text keeps the height", {13, 16}, false, {13, 13}},
        {"a stored text that fits", {11, 12}, false, {12, 13}},
    };
    for (const Case& c : cases) {
        const Extent fitted = FittedExtent(unit, c.needed, c.growDown);
        EXPECT_EQ(fitted.width, c.expected.width) << c.what;
        EXPECT_EQ(fitted.height, c.expected.height) << c.what;
    }
}

// The reading side of the log: split at tabs, then \\, \r, \n and \t undone, as the
// Wine test's script reads it.
std::vector<std::string> ReadBack(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\n') {
            break;
        }
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

TEST(WinappPlain, EveryFieldOfTheLogLineReadsBackExactly) {
    // A failed load of a file at a long path with spaces and backslashes before r, n,
    // t and another backslash, and a detail over two lines.
    std::u16string path = u"Z:\\tmp\\run\\new folder\\table\\\\share\\";
    path += std::u16string(200, u'x') + u" A6_V12.bin";
    const std::u16string text = u"载入文件失败 !\n文件：" + path + u"\n文件为空 !";
    const std::u16string detail = u"no answer on COM7\r\nat\t4800 baud";
    const std::string line =
        MessageLogLine(u"智能点验钞机升级程序", MessageKind::Error, text, detail);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const std::vector<std::string> fields = ReadBack(line);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], ToUtf8(u"智能点验钞机升级程序"));
    EXPECT_EQ(fields[1], "error");
    EXPECT_EQ(fields[2], ToUtf8(text));
    EXPECT_EQ(fields[3], ToUtf8(detail));
    EXPECT_EQ(MessageLogField(u"C:\\run\r\n"), "C:\\\\run\\r\\n");
}

TEST(WinappPlain, TheKindNamesEveryBox) {
    const std::pair<MessageKind, const char*> kinds[] = {
        {MessageKind::Error, "\terror\t"},
        {MessageKind::Warning, "\twarning\t"},
        {MessageKind::Information, "\tinformation\t"},
        {MessageKind::Question, "\tquestion\t"},
    };
    for (const auto& [kind, name] : kinds) {
        EXPECT_EQ(MessageLogLine(u"c", kind, u"t", u""), std::string("c") + name + "t\t\n");
    }
}

}  // namespace
}  // namespace counter::win
