// SPDX-License-Identifier: MIT
// What the desktop program reads of its own dialog templates, apart from windows.h so
// that a test on any system holds it: an extended template, the layout the resource
// compiler writes for DIALOGEX (DLGTEMPLATEEX, then one DLGITEMTEMPLATEEX a control),
// read through structures that carry the layout's field names, into the dialog's size
// and each control's place in dialog units. The template's words are little-endian,
// as on every system the program and its tests run on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace counter::win {

// The values windows.h gives the styles and the class the reader looks at
// (WinTemplateLayout.cpp holds them to windows.h).
inline constexpr std::uint32_t kSetFontStyle = 0x40;        // DS_SETFONT
inline constexpr std::uint32_t kStaticTypeMask = 0x1F;      // SS_TYPEMASK
inline constexpr std::uint32_t kStaticIcon = 0x03;          // SS_ICON
inline constexpr std::uint32_t kStaticBitmap = 0x0E;        // SS_BITMAP
inline constexpr std::uint16_t kStaticClassOrdinal = 0x82;  // the "Static" class by number

#pragma pack(push, 2)
// DLGTEMPLATEEX up to its menu; the menu, the window class, the title and, under
// DS_SETFONT, the font follow it.
struct DialogTemplateHead {
    std::uint16_t dlgVer;     // 1
    std::uint16_t signature;  // 0xFFFF
    std::uint32_t helpID;
    std::uint32_t exStyle;
    std::uint32_t style;
    std::uint16_t cDlgItems;
    std::int16_t x;
    std::int16_t y;
    std::int16_t cx;
    std::int16_t cy;
};
// The font of DLGTEMPLATEEX up to its typeface's name.
struct DialogTemplateFont {
    std::uint16_t pointsize;
    std::uint16_t weight;
    std::uint8_t italic;
    std::uint8_t charset;
};
// DLGITEMTEMPLATEEX up to its window class; the title and the extra count follow. Each
// item starts on a DWORD boundary.
struct DialogItemHead {
    std::uint32_t helpID;
    std::uint32_t exStyle;
    std::uint32_t style;
    std::int16_t x;
    std::int16_t y;
    std::int16_t cx;
    std::int16_t cy;
    std::uint32_t id;
};
#pragma pack(pop)
static_assert(sizeof(DialogTemplateHead) == 26 && sizeof(DialogTemplateFont) == 6 &&
              sizeof(DialogItemHead) == 24);

// A name-or-ordinal field (menu, window class, a control's title): 0xFFFF and a
// number, or a NUL-terminated UTF-16 name, a lone NUL for none.
struct NameOrOrdinal {
    std::uint16_t ordinal = 0;  // 0 when the field is a name
    std::u16string name;
};

// Reads the fields of a template in order and never past its end: a field cut short
// leaves the reader failed, and every later field empty.
class TemplateReader {
  public:
    explicit TemplateReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool Failed() const { return failed_; }

    template <typename Field>
    Field Take() {
        Field field{};
        if (Has(sizeof field)) {
            std::memcpy(&field, bytes_.data() + at_, sizeof field);
            at_ += sizeof field;
        }
        return field;
    }

    // A NUL-terminated UTF-16 text, such as a title or a typeface.
    std::u16string TakeText() {
        std::u16string text;
        // A failed read gives 0, which ends the text too.
        for (char16_t unit = Take<char16_t>(); unit != 0; unit = Take<char16_t>()) {
            text += unit;
        }
        return text;
    }

    NameOrOrdinal TakeNameOrOrdinal() {
        if (Has(2) && bytes_[at_] == 0xFF && bytes_[at_ + 1] == 0xFF) {
            at_ += 2;
            return {Take<std::uint16_t>(), {}};
        }
        return {0, TakeText()};
    }

    void Skip(std::size_t bytes) {
        if (Has(bytes)) {
            at_ += bytes;
        }
    }

    // To the next DWORD boundary, counted from the template's start.
    void AlignToDword() { Skip((4 - at_ % 4) % 4); }

  private:
    bool Has(std::size_t bytes) {
        failed_ = failed_ || bytes_.size() - at_ < bytes;
        return !failed_;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Where a control of the template stands, in dialog units.
struct TemplateControl {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    // A static that shows a bitmap or an icon takes its picture's size, not these.
    bool picture = false;
};

struct TemplateLayout {
    int cx = 0;  // the client area, in dialog units
    int cy = 0;
    std::vector<TemplateControl> controls;  // in template order
};

// Whether a control's window class is the static control's, by number or by name in
// any case.
inline bool IsStaticClass(const NameOrOrdinal& windowClass) {
    if (windowClass.ordinal != 0) {
        return windowClass.ordinal == kStaticClassOrdinal;
    }
    const auto lower = [](char16_t unit) {
        return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    };
    return std::ranges::equal(windowClass.name, std::u16string_view(u"static"), {}, lower);
}

// The dialog's size and its controls' places from an extended template; nothing for
// another kind of template or one cut short.
inline std::optional<TemplateLayout> ReadTemplateLayout(std::span<const std::uint8_t> bytes) {
    TemplateReader reader(bytes);
    const auto head = reader.Take<DialogTemplateHead>();
    if (reader.Failed() || head.dlgVer != 1 || head.signature != 0xFFFF) {
        return std::nullopt;
    }
    reader.TakeNameOrOrdinal();  // menu
    reader.TakeNameOrOrdinal();  // windowClass
    reader.TakeText();           // title
    if ((head.style & kSetFontStyle) != 0) {
        reader.Take<DialogTemplateFont>();
        reader.TakeText();  // typeface
    }
    TemplateLayout layout{head.cx, head.cy, {}};
    for (int i = 0; i < head.cDlgItems; ++i) {
        reader.AlignToDword();
        const auto item = reader.Take<DialogItemHead>();
        const NameOrOrdinal windowClass = reader.TakeNameOrOrdinal();
        reader.TakeNameOrOrdinal();                 // title
        reader.Skip(reader.Take<std::uint16_t>());  // extraCount, then the creation data
        if (reader.Failed()) {
            return std::nullopt;
        }
        const std::uint32_t type = item.style & kStaticTypeMask;
        layout.controls.push_back(
            {item.x, item.y, item.cx, item.cy,
             IsStaticClass(windowClass) && (type == kStaticBitmap || type == kStaticIcon)});
    }
    return layout;
}

}  // namespace counter::win
