// SPDX-License-Identifier: MIT
// What counter-updater.exe computes without Windows, on every build: where its main
// window and About box stand, how far a unit label grows for its text, the line of the
// message log, whose four fields read back exactly whatever they hold, what it reads of
// a dialog template, and the guard that keeps an exception out of Windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "WinCallbackGuard.h"
#include "WinDialogTemplate.h"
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

// The bytes of an extended template as the resource compiler lays them out.
class TemplateBytes {
  public:
    TemplateBytes& Word(std::uint16_t word) {
        bytes.push_back(static_cast<std::uint8_t>(word));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
        return *this;
    }
    TemplateBytes& Dword(std::uint32_t dword) {
        return Word(static_cast<std::uint16_t>(dword))
            .Word(static_cast<std::uint16_t>(dword >> 16));
    }
    TemplateBytes& Text(std::u16string_view text) {
        for (const char16_t unit : text) {
            Word(unit);
        }
        return Word(0);
    }
    TemplateBytes& Ordinal(std::uint16_t number) { return Word(0xFFFF).Word(number); }
    TemplateBytes& AlignToDword() {
        while (bytes.size() % 4 != 0) {
            bytes.push_back(0);
        }
        return *this;
    }
    // An item up to its window class.
    TemplateBytes& Item(std::uint32_t style, int x, int y, int cx, int cy) {
        AlignToDword().Dword(0).Dword(0).Dword(style);
        for (const int unit : {x, y, cx, cy}) {
            Word(static_cast<std::uint16_t>(unit));
        }
        return Dword(0xFFFF);
    }

    std::vector<std::uint8_t> bytes;
};

// A dialog of 235 x 55 units with a menu, a title and, with font, DS_SETFONT's font;
// its controls: an icon of the static class by number, a bitmap of "STATIC" by name
// with three bytes of creation data (the next item then starts on a DWORD boundary
// past them), a button whose style has SS_BITMAP's bits, a text static at a negative
// place, and SS_BITMAP's bits under a class whose name only begins like the static's.
std::vector<std::uint8_t> SampleTemplate(bool font) {
    TemplateBytes t;
    t.Word(1).Word(0xFFFF).Dword(0).Dword(0).Dword(font ? kSetFontStyle : 0).Word(5);
    t.Word(0).Word(0).Word(235).Word(55);
    t.Text(u"MENU").Word(0).Text(u"About");
    if (font) {
        t.Word(8).Word(400).Word(0x0100).Text(u"Tahoma");
    }
    t.Item(kStaticIcon, 11, 17, 20, 20).Ordinal(kStaticClassOrdinal).Ordinal(128).Word(0);
    t.Item(kStaticBitmap, 0, 0, 467, 33).Text(u"STATIC").Ordinal(129).Word(3);
    t.bytes.insert(t.bytes.end(), {1, 2, 3});
    t.Item(kStaticBitmap, 178, 7, 50, 14).Text(u"Button").Text(u"OK").Word(0);
    t.Item(0, -4, 25, 119, 8).Text(u"Static").Text(u"Copyright").Word(0);
    t.Item(kStaticBitmap, 1, 2, 3, 4).Text(u"Statics").Ordinal(129).Word(0);
    return t.bytes;
}

TEST(WinappPlain, ATemplateGivesItsSizeAndEachControlsPlace) {
    for (const bool font : {true, false}) {
        SCOPED_TRACE(font ? "with its font" : "without a font");
        const std::optional<TemplateLayout> layout = ReadTemplateLayout(SampleTemplate(font));
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->cx, 235);
        EXPECT_EQ(layout->cy, 55);
        struct Expected {
            int x, y, cx, cy;
            bool picture;
        };
        const Expected expected[] = {
            {11, 17, 20, 20, true},  {0, 0, 467, 33, true}, {178, 7, 50, 14, false},
            {-4, 25, 119, 8, false}, {1, 2, 3, 4, false},
        };
        ASSERT_EQ(layout->controls.size(), std::size(expected));
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE("control " + std::to_string(i));
            const TemplateControl& got = layout->controls[i];
            EXPECT_EQ(got.x, expected[i].x);
            EXPECT_EQ(got.y, expected[i].y);
            EXPECT_EQ(got.cx, expected[i].cx);
            EXPECT_EQ(got.cy, expected[i].cy);
            EXPECT_EQ(got.picture, expected[i].picture);
        }
    }
}

TEST(WinappPlain, ATemplateCutShortOrOfAnotherKindPlacesNothing) {
    const std::vector<std::uint8_t> whole = SampleTemplate(true);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_FALSE(ReadTemplateLayout(std::span(whole).first(length)).has_value()) << length;
    }
    // Another version, and a second word that is no signature (a DLGTEMPLATE starts
    // with its style).
    for (const std::uint16_t word : {0, 1}) {
        std::vector<std::uint8_t> other = whole;
        other[word * 2] = 2;
        EXPECT_FALSE(ReadTemplateLayout(other).has_value()) << word;
    }
}

TEST(WinappPlain, TheGuardAnswersOrKeepsTheFirstExceptionsText) {
    CallbackFailure failure;
    EXPECT_EQ(Guarded([] { return 7; }, failure), 7);
    EXPECT_FALSE(failure.Happened());
    EXPECT_STREQ(failure.Text(), "");

    EXPECT_EQ(Guarded([]() -> int { throw std::runtime_error("no room for the dump"); }, failure),
              std::nullopt);
    EXPECT_TRUE(failure.Happened());
    EXPECT_STREQ(failure.Text(), "no room for the dump");

    // What follows the first is a consequence: the note keeps the cause.
    EXPECT_EQ(Guarded([]() -> int { throw std::bad_alloc(); }, failure), std::nullopt);
    EXPECT_STREQ(failure.Text(), "no room for the dump");
}

TEST(WinappPlain, TheGuardTakesAnyExceptionAndCutsALongText) {
    CallbackFailure failure;
    EXPECT_EQ(Guarded([]() -> int { throw 42; }, failure), std::nullopt);
    EXPECT_STREQ(failure.Text(), "an exception that is not a std::exception");

    CallbackFailure longer;
    const std::string text(1000, 'x');
    EXPECT_EQ(Guarded([&]() -> int { throw std::length_error(text); }, longer), std::nullopt);
    EXPECT_EQ(std::string(longer.Text()), text.substr(0, 255));
}

}  // namespace
}  // namespace counter::win
