// SPDX-License-Identifier: MIT
// A Win32 helper that drives and reads counter-updater.exe from outside, as a user
// and a screen would see it, under the same Wine: it finds the main window (the
// top-level dialog with tab control 1000), reads each control's rectangle through
// the Windows API and compares it with the templates' pixels, clicks buttons, switches
// tabs with the keyboard, opens the About box through the system menu, and reads the
// screen to compare every digit cell with the glyph picture its register selects.
// Each command prints what it found and exits 0 when it holds, 1 when not. A text is
// printed whole, however long.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FieldPlaces.h"
#include "GlyphPictures.h"
#include "SegmentTables.h"

namespace {

using counter::FieldLayout;
using counter::kFieldLayouts;

// The first call, given no buffer, answers the size in bytes; the second fills a string of that
// size. Both get the length of the text instead of -1, so no terminator is counted or written. One
// Chinese character such as 点 is one wide unit and comes out as three bytes.
std::string Utf8(const std::wstring& text) {
    // WideCharToMultiByte takes a length of 0 for an error, so an empty text is answered before
    // it.
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// One unit more than the reported length makes room for the terminator that GetWindowTextW writes.
// Its result counts the characters without the terminator, and the reported length may be larger
// than the text, so the string is cut to what was really copied.
std::wstring TextOfWindow(HWND window) {
    // A dump of 16 KiB is some 76,000 characters: no fixed buffer.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The buffer starts zeroed, so a window that is gone by now gives an empty name, which matches no
// class compared here.
std::wstring ClassOf(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

// An EnumWindows callback: found carries the address of the caller's HWND, and FALSE ends the
// enumeration at the first match. An id of 1000 alone could belong to another program's window, so
// the control's class is checked too, and a window not yet shown does not count.
BOOL CALLBACK FindMain(HWND window, LPARAM found) {
    HWND tabs = GetDlgItem(window, 1000);
    if (tabs != nullptr && ClassOf(tabs) == WC_TABCONTROLW && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

HWND MainWindow() {
    HWND found = nullptr;
    // EnumWindows also answers FALSE when the callback stops it, so its result says nothing here;
    // found staying null means that no window matched.
    EnumWindows(&FindMain, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The page holding control id (1008: online, 1001: download).
HWND PageOf(HWND main, int controlId) {
    // GetDlgItem looks at direct children only, so each child of the main window is asked whether
    // it holds the control itself.
    for (HWND child = GetWindow(main, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetDlgItem(child, controlId) != nullptr) {
            return child;
        }
    }
    return nullptr;
}

// Looks among the main window's own children first, then on the online page, then on the download
// page; if an id stood in more than one place, the first in that order would be answered. Null
// means that none of them has it.
HWND Control(HWND main, int id) {
    if (HWND direct = GetDlgItem(main, id)) {
        return direct;
    }
    for (int page : {1008, 1001}) {
        if (HWND holder = PageOf(main, page)) {
            if (HWND control = GetDlgItem(holder, id)) {
                return control;
            }
        }
    }
    return nullptr;
}

// The window's rectangle in parent's client coordinates. MapWindowPoints takes the RECT as two
// points, its top left and bottom right corners, and null as the source stands for the screen,
// which is what GetWindowRect measures in.
RECT RectIn(HWND window, HWND parent) {
    RECT box{};
    GetWindowRect(window, &box);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&box), 2);
    return box;
}

// A dialog unit in pixels at 96 DPI with Tahoma 8 point, as the dialog manager places
// each of x, y, width and height: x * 6 / 4 and y * 13 / 8 to the nearest pixel,
// halves away from zero.
int PixelsX(int units) {
    // MulDiv rounds where integer division would cut: 453 units are 679.5 pixels and become 680,
    // not 679.
    return MulDiv(units, 6, 4);
}
// For example 62 units are 100.75 pixels and become 101, and 298 units are 484.25 and become 484.
int PixelsY(int units) {
    return MulDiv(units, 13, 8);
}

// A control's place on its own page. Layout converts each of the four numbers by itself, so a
// width is rounded on its own and is not the difference of two rounded edges.
struct Expected {
    int id;
    int x, y, w, h;  // dialog units
};

// The pages' controls, from templates 130 and 131.
constexpr Expected kOnlineControls[] = {
    {1008, 8, 8, 80, 20},   {1009, 96, 8, 40, 20},   {1010, 117, 35, 46, 8},
    {1012, 117, 79, 41, 8}, {1014, 117, 122, 61, 8}, {1011, 192, 65, 8, 8},
    {1013, 191, 108, 8, 8}, {1015, 227, 151, 8, 8},  {1024, 227, 194, 8, 8},
};
constexpr Expected kDownloadControls[] = {
    {1001, 8, 8, 60, 20},    {1002, 76, 8, 60, 20},    {1016, 143, 8, 30, 8},
    {1018, 143, 20, 32, 8},  {1017, 273, 8, 52, 8},    {1005, 8, 41, 408, 142},
    {1027, 176, 7, 90, 10},  {1026, 176, 20, 239, 10}, {1028, 325, 7, 90, 10},
    {1025, 8, 192, 409, 12},
};

// Prints its line whether or not the rectangle matches, so that a run shows every measurement it
// made. The right and bottom of a RECT lie just past the last pixel, so plain differences are the
// sizes.
bool Same(const char* what, RECT got, int x, int y, int w, int h) {
    const bool same =
        got.left == x && got.top == y && got.right - got.left == w && got.bottom - got.top == h;
    std::printf("%s %s: %ld,%ld %ldx%ld (expected %d,%d %dx%d)\n", same ? "ok" : "WRONG", what,
                got.left, got.top, got.right - got.left, got.bottom - got.top, x, y, w, h);
    return same;
}

// Answers the exit code, 0 when each rectangle stands where the templates put it. The results are
// gathered with &=, which still evaluates its right side after a mismatch, so one wrong control
// does not hide the next.
int Layout(HWND main) {
    bool all = true;
    RECT client{};
    GetClientRect(main, &client);
    all &= Same("main client", client, 0, 0, PixelsX(453), PixelsY(298));
    HWND banner = nullptr;
    for (HWND child = GetWindow(main, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        // A static without an id of its own has -1, which reads back as 0xFFFF where only 16 bits
        // of it were kept; both forms are accepted. The loop goes on after a match, so the last
        // such child is the one measured.
        if (ClassOf(child) == L"Static" &&
            (GetDlgCtrlID(child) == -1 || GetDlgCtrlID(child) == 0xFFFF)) {
            banner = child;
        }
    }
    // The picture control takes the bitmap's own size.
    all &= banner != nullptr && Same("banner", RectIn(banner, main), 0, 0, 680, 93);
    // Not null here: FindMain accepted this window because it has the control.
    HWND tabs = GetDlgItem(main, 1000);
    all &= Same("tab control 1000", RectIn(tabs, main), PixelsX(9), PixelsY(62), PixelsX(434),
                PixelsY(227));

    // The pages stand where the tab control's screen rectangle put them while the
    // window stood at the origin: its frame enters their place.
    RECT outer{};
    GetWindowRect(main, &outer);
    POINT origin{0, 0};
    ClientToScreen(main, &origin);
    // The client area's origin on the screen less the window's outer corner gives the left frame's
    // width, and below it the height of frame and caption together.
    const int frameWidth = origin.x - outer.left;
    const int frameAndCaption = origin.y - outer.top;
    std::printf("frame %d, frame and caption %d\n", frameWidth, frameAndCaption);
    // With PixelsX(9) = 14 and PixelsY(62) = 101, a page is expected at 19 plus the frame's width
    // and 106 plus frame and caption, and its size is 651 - 20 = 631 by 369 - 30 = 339 pixels.
    const int pageX = PixelsX(9) + 5 + frameWidth;
    const int pageY = PixelsY(62) + 5 + frameAndCaption;
    const int pageW = PixelsX(434) - 20;
    const int pageH = PixelsY(227) - 30;
    HWND online = PageOf(main, 1008);
    HWND download = PageOf(main, 1001);
    all &= online != nullptr && download != nullptr;
    // The rest needs both pages, so a missing one ends the check here, as does any mismatch found
    // so far.
    if (!all) {
        return 1;
    }
    all &= Same("online page", RectIn(online, main), pageX, pageY, pageW, pageH);
    all &= Same("download page", RectIn(download, main), pageX, pageY, pageW, pageH);
    // These places are relative to the page, so the frame's share in the page's own place does not
    // enter them.
    for (const Expected& e : kOnlineControls) {
        const std::string what = "online " + std::to_string(e.id);
        // For a control that is missing, GetWindowRect fails and RectIn's box keeps a size of
        // zero, which matches none of the expected sizes.
        all &= Same(what.c_str(), RectIn(GetDlgItem(online, e.id), online), PixelsX(e.x),
                    PixelsY(e.y), PixelsX(e.w), PixelsY(e.h));
    }
    for (const Expected& e : kDownloadControls) {
        const std::string what = "download " + std::to_string(e.id);
        all &= Same(what.c_str(), RectIn(GetDlgItem(download, e.id), download), PixelsX(e.x),
                    PixelsY(e.y), PixelsX(e.w), PixelsY(e.h));
    }
    return all ? 0 : 1;
}

// The screen's pixels of window's client area, as 0x00RRGGBB, row-major.
std::vector<std::uint32_t> Capture(HWND window, int& width, int& height) {
    // The pixels are copied from the screen and not from the window's own device context, so
    // whatever covers the window is captured as well. width and height are results: the caller
    // needs width to find a row, since pixel (x, y) is at y * width + x.
    RECT client{};
    GetClientRect(window, &client);
    width = client.right;
    height = client.bottom;
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height asks for a top-down bitmap, whose first row is the top one. With a
    // positive height the rows would come bottom first and the cells would be read upside down.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel the rows need no padding, so the whole bitmap can be copied below as one
    // run of width * height values.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY);
    // GDI may batch its calls; the flush makes sure that BitBlt is done before the bitmap's memory
    // is read directly.
    GdiFlush();
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    // Copied out now, because bits belongs to the bitmap and goes with it in DeleteObject.
    std::vector<std::uint32_t> out(pixels, pixels + static_cast<std::size_t>(width) * height);
    // A bitmap still selected into a device context cannot be deleted, so the old one goes back
    // first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    for (std::uint32_t& pixel : out) {
        // The fourth byte of a pixel carries no colour and may hold anything; it is cleared so
        // that GlyphInCell can compare whole values.
        pixel &= 0xFFFFFF;
    }
    return out;
}

// The glyph whose picture cell (x, y) of the capture shows exactly, if any.
std::optional<int> GlyphInCell(const std::vector<std::uint32_t>& pixels, int width, int x, int y) {
    // Tries the glyphs in order and answers the first whose every pixel agrees; one different
    // pixel rules a glyph out. The cell must lie wholly inside the capture, as nothing here checks
    // its bounds: ScreenGlyphs does so before it calls.
    for (int glyph = 0; glyph < static_cast<int>(counter::kGlyphCount); ++glyph) {
        const counter::GlyphPicture picture = counter::MakeGlyphPicture(glyph);
        bool same = true;
        for (int row = 0; row < counter::kGlyphHeight && same; ++row) {
            for (int column = 0; column < counter::kGlyphWidth; ++column) {
                const counter::Rgb want =
                    picture[static_cast<std::size_t>(row * counter::kGlyphWidth + column)];
                // Packed as Capture delivers a pixel: r 0x12, g 0x34 and b 0x56 give 0x123456.
                const std::uint32_t expected =
                    (std::uint32_t{want.r} << 16) | (std::uint32_t{want.g} << 8) | want.b;
                if (pixels[static_cast<std::size_t>((y + row) * width + x + column)] != expected) {
                    same = false;
                    // Leaves the row; the outer loop then ends through its own test of same.
                    break;
                }
            }
        }
        if (same) {
            return glyph;
        }
    }
    return std::nullopt;
}

// Reads exactly two characters, which the caller must have checked to be there. They are copied
// out first because strtoul would run on into the next pair: from "AF00" this takes "AF", which is
// 175. A pair that is not hexadecimal reads as 0 without an error.
std::uint8_t HexByte(const char* text) {
    return static_cast<std::uint8_t>(std::strtoul(std::string(text, 2).c_str(), nullptr, 16));
}

// The glyphs on screen, field by field in drawing order, "-" for a cell that shows
// no glyph picture exactly.
std::string ScreenGlyphs(HWND page) {
    int width = 0;
    int height = 0;
    const std::vector<std::uint32_t> pixels = Capture(page, width, height);
    std::string out;
    // ExpectedGlyphs walks the same kFieldLayouts and writes the same commas, which is what lets
    // the two strings be compared directly.
    for (const FieldLayout& field : kFieldLayouts) {
        if (!out.empty()) {
            out += ',';
        }
        for (int i = 0; i < field.digits; ++i) {
            const counter::CellBox cell = counter::CellBoxOf(field, i);
            // A cell reaching past the captured area counts as unreadable; looking it up would
            // read outside pixels or in the next row.
            if (cell.x + cell.width > width || cell.y + cell.height > height) {
                out += '-';
                continue;
            }
            const std::optional<int> glyph = GlyphInCell(pixels, width, cell.x, cell.y);
            // One character a cell, so that positions line up: glyphs 0 to 9 are the digits, 10 is
            // 'a', 11 is 'b' and so on.
            out += glyph ? std::string(1, static_cast<char>(glyph < 10 ? '0' + *glyph
                                                                       : 'a' + (*glyph - 10)))
                         : std::string("-");
        }
    }
    return out;
}

// The same form for digit codes: four comma-separated strings of hex code pairs in
// the order of the fields.
std::optional<std::string> ExpectedGlyphs(const std::string& codes) {
    std::string out;
    std::size_t at = 0;
    for (const FieldLayout& field : kFieldLayouts) {
        if (!out.empty()) {
            out += ',';
            // Each field after the first must follow a comma, so a field with too many or too few
            // codes is refused here or by the length checks instead of shifting the later ones.
            if (at >= codes.size() || codes[at] != ',') {
                return std::nullopt;
            }
            ++at;
        }
        for (int i = 0; i < field.digits; ++i, at += 2) {
            // Both characters must exist before HexByte reads them.
            if (at + 2 > codes.size()) {
                return std::nullopt;
            }
            // The field's own table decides which glyph a code stands for. A code without a glyph
            // becomes "?", which ScreenGlyphs does not write, so such an expectation cannot be
            // met.
            const std::optional<int> glyph = counter::GlyphOf(*field.table, HexByte(&codes[at]));
            out += glyph ? std::string(1, static_cast<char>(*glyph < 10 ? '0' + *glyph
                                                                        : 'a' + (*glyph - 10)))
                         : std::string("?");
        }
    }
    // Characters left over after the last field make the whole text invalid.
    return at == codes.size() ? std::optional<std::string>(out) : std::nullopt;
}

// Whether window stands centred over area, to the pixel that halving an odd leftover
// cannot place: its left edge as far from area's as its right edge, and so the top
// and bottom edges, each by the sizes of its own axis.
bool CentredOver(const char* what, HWND window, const RECT& area) {
    RECT box{};
    GetWindowRect(window, &box);
    // The difference of the two margins. A window of 686 x 511 at 297,194 on a 1280 x 900 screen
    // leaves 297 on both sides, so across is 0, but 194 above and 195 below, so down is -1 and
    // still counts as centred.
    const long across = (box.left - area.left) - (area.right - box.right);
    const long down = (box.top - area.top) - (area.bottom - box.bottom);
    const bool centred = across >= -1 && across <= 1 && down >= -1 && down <= 1;
    std::printf("%s %s centred: %ld,%ld %ldx%ld over %ld,%ld %ldx%ld\n", centred ? "ok" : "WRONG",
                what, box.left, box.top, box.right - box.left, box.bottom - box.top, area.left,
                area.top, area.right - area.left, area.bottom - area.top);
    return centred;
}

// Whether control's text fits its client area, measured with the control's own font.
bool Fits(HWND control) {
    const std::wstring text = TextOfWindow(control);
    HDC dc = GetDC(control);
    // A new device context starts with the system's default font; without the control's own font
    // selected, the measured size would be that of other letters.
    HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE needed{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &needed);
    // The control's font is only borrowed: it is taken out of the device context again and not
    // deleted.
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    RECT client{};
    GetClientRect(control, &client);
    // The text is measured as a single line, so one that the control would wrap is judged by its
    // unwrapped width.
    const bool fits = needed.cx <= client.right && needed.cy <= client.bottom;
    std::printf("%s %d \"%s\": needs %ldx%ld, has %ldx%ld\n", fits ? "ok" : "WRONG",
                GetDlgCtrlID(control), Utf8(text).c_str(), needed.cx, needed.cy, client.right,
                client.bottom);
    return fits;
}

// Polls condition every 50 ms until it holds or the time is up. The condition is tried before the
// clock is looked at, so it runs at least once even for 0 seconds, and what it stored in the
// caller's variables is from its last try. Fractions count: 0.5 waits 500 ms.
bool WaitFor(double seconds, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (true) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// What StartUp passes through EnumWindows: the process to look for goes in, its window comes back.
struct ProcessWindow {
    DWORD process;
    HWND found;
};

// Takes the first visible top-level window of the wanted process, whatever its class, so that it
// serves any program whose start is timed. FALSE ends the enumeration there.
BOOL CALLBACK FindProcessWindow(HWND window, LPARAM data) {
    auto* wanted = reinterpret_cast<ProcessWindow*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == wanted->process && IsWindowVisible(window)) {
        wanted->found = window;
        return FALSE;
    }
    return TRUE;
}

// Starts program and answers the milliseconds until a window of it first shows
// painted on the screen (the centre of its client area no longer the screen's black).
int StartUp(const char* program) {
    STARTUPINFOA start{};
    start.cb = sizeof(start);
    PROCESS_INFORMATION process{};
    // The quotes keep a path with spaces together, since CreateProcessA gets no separate program
    // name and takes it from this line.
    std::string line = std::string("\"") + program + "\"";
    // The clock starts before the process is created, so creating it is part of the measured time.
    const auto begin = std::chrono::steady_clock::now();
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                        &process)) {
        std::puts("cannot start the program");
        return 1;
    }
    ProcessWindow search{process.dwProcessId, nullptr};
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() - begin < std::chrono::seconds(120)) {
        // Cleared for each round: a window found in the last one may be gone, and the callback
        // writes nothing when it finds none.
        search.found = nullptr;
        EnumWindows(&FindProcessWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) {
            RECT client{};
            GetClientRect(search.found, &client);
            POINT centre{client.right / 2, client.bottom / 2};
            ClientToScreen(search.found, &centre);
            HDC screen = GetDC(nullptr);
            painted = (GetPixel(screen, centre.x, centre.y) & 0xFFFFFF) != 0;
            ReleaseDC(nullptr, screen);
        }
        if (!painted) {
            // A much shorter pause than WaitFor's 50 ms, which would blur the time being measured.
            Sleep(1);
        }
    }
    // Taken before the program is asked to close, so its shutdown does not count.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    if (search.found != nullptr) {
        // Posted and not sent, so the probe does not hang on a program that is slow to answer; the
        // wait for its end is limited to 30 seconds.
        PostMessageW(search.found, WM_CLOSE, 0, 0);
    }
    WaitForSingleObject(process.hProcess, 30000);
    // CreateProcessA hands over two handles, the thread's and the process's, and both are the
    // caller's to close.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::printf("%lld\n", static_cast<long long>(elapsed.count()));
    // The time is printed after a timeout too, so the exit code must be looked at before the
    // number is used.
    return painted ? 0 : 1;
}

// Exit code 2 sets a wrong call apart from 1, a check that did not hold.
int Usage() {
    std::fputs(
        "usage: winapp-probe startup PROGRAM | wait SECONDS | title | rect | layout | progress | "
        "click ID | "
        "enabled ID | text "
        "ID |\n"
        "       cells CODES SECONDS | live SECONDS | next-tab | tab | visible online|download |\n"
        "       centred | fits ID... | about SECONDS | close\n",
        stderr);
    return 2;
}

}  // namespace

// Runs one command and ends. startup and wait are handled before the main window is looked up,
// because they are for the time when there is none yet; the commands after that point need it and
// answer 1 without it.
int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    if (command == "startup" && argc > 2) {
        return StartUp(argv[2]);
    }
    if (command == "wait") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
        return WaitFor(seconds, [] { return MainWindow() != nullptr; }) ? 0 : 1;
    }
    HWND main = MainWindow();
    if (main == nullptr) {
        std::puts("no main window");
        return 1;
    }
    if (command == "title") {
        std::printf("%s\n", Utf8(TextOfWindow(main)).c_str());
        return 0;
    }
    if (command == "rect") {
        // The client area on the screen, for a screenshot: "X Y WIDTH HEIGHT".
        RECT client{};
        GetClientRect(main, &client);
        POINT origin{0, 0};
        ClientToScreen(main, &origin);
        std::printf("%ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
        return 0;
    }
    if (command == "layout") {
        return Layout(main);
    }
    if (command == "click" && argc > 2) {
        HWND button = Control(main, std::atoi(argv[2]));
        // Posted, because a click that opens a message box would keep SendMessageW waiting until
        // the box is closed. 0 therefore means that the click was queued, not that it has had its
        // effect.
        return button != nullptr && PostMessageW(button, BM_CLICK, 0, 0) ? 0 : 1;
    }
    if (command == "enabled" && argc > 2) {
        HWND control = Control(main, std::atoi(argv[2]));
        // A control that does not exist is printed as "disabled" too, and the exit code is 0
        // either way: the word is the answer.
        std::puts(control != nullptr && IsWindowEnabled(control) ? "enabled" : "disabled");
        return 0;
    }
    if (command == "text" && argc > 2) {
        HWND control = Control(main, std::atoi(argv[2]));
        if (control == nullptr) {
            return 1;
        }
        std::printf("%s\n", Utf8(TextOfWindow(control)).c_str());
        return 0;
    }
    if (command == "progress") {
        // The bar's position and range: "POSITION LOW HIGH".
        HWND bar = Control(main, 1025);
        if (bar == nullptr) {
            return 1;
        }
        // PBM_GETRANGE answers the low limit for TRUE and the high one for FALSE, which gives the
        // order of the output.
        std::printf("%ld %ld %ld\n", static_cast<long>(SendMessageW(bar, PBM_GETPOS, 0, 0)),
                    static_cast<long>(SendMessageW(bar, PBM_GETRANGE, TRUE, 0)),
                    static_cast<long>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)));
        return 0;
    }
    if (command == "cells" && argc > 3) {
        // Codes that do not fit the fields are a wrong call and not a wrong screen, so they end in
        // Usage before any waiting.
        const std::optional<std::string> expected = ExpectedGlyphs(argv[2]);
        if (!expected) {
            return Usage();
        }
        HWND page = PageOf(main, 1008);
        std::string seen;
        // The screen may lag behind the registers, so it is read again until it agrees or the time
        // is up; seen keeps the last reading for the printed line.
        const bool same = WaitFor(std::atof(argv[3]), [&] {
            seen = ScreenGlyphs(page);
            return seen == *expected;
        });
        std::printf("%s screen %s, registers %s\n", same ? "ok" : "WRONG", seen.c_str(),
                    expected->c_str());
        return same ? 0 : 1;
    }
    if (command == "live" && argc > 2) {
        // Every cell a glyph picture, and more than the start's zeros shown.
        HWND page = PageOf(main, 1008);
        // The result is used without a check, so this text must keep to the layout of the fields:
        // 3, 4, 6 and 3 code pairs.
        const std::string start = *ExpectedGlyphs("0000AF,000000AF,0000000000F5,0000AF");
        std::string seen;
        const bool live = WaitFor(std::atof(argv[2]), [&] {
            seen = ScreenGlyphs(page);
            // A "-" means a cell that is covered, cut off or not fully drawn, so such a reading
            // does not count as live even if other digits have changed.
            return seen.find('-') == std::string::npos && seen != start;
        });
        std::printf("%s screen %s\n", live ? "ok" : "WRONG", seen.c_str());
        return live ? 0 : 1;
    }
    if (command == "next-tab") {
        // The arrow key moves the tab control's selection, which notifies the window.
        HWND tabs = GetDlgItem(main, 1000);
        // The keys go straight to the tab control's queue, so it does not need the keyboard focus.
        // The command does not wait for the switch; tab and visible tell whether it took place.
        PostMessageW(tabs, WM_KEYDOWN, VK_RIGHT, 0);
        PostMessageW(tabs, WM_KEYUP, VK_RIGHT, 0);
        return 0;
    }
    if (command == "tab") {
        // The tab control's selection: 0 online, 1 download.
        std::printf("%ld\n",
                    static_cast<long>(SendDlgItemMessageW(main, 1000, TCM_GETCURSEL, 0, 0)));
        return 0;
    }
    if (command == "centred") {
        // The whole primary screen, including what a task bar may cover.
        const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return CentredOver("main window", main, screen) ? 0 : 1;
    }
    if (command == "fits" && argc > 2) {
        bool all = true;
        for (int i = 2; i < argc; ++i) {
            HWND control = Control(main, std::atoi(argv[i]));
            // Each id is measured even after one has failed; an id without a control fails without
            // a line of its own.
            all &= control != nullptr && Fits(control);
        }
        return all ? 0 : 1;
    }
    if (command == "visible" && argc > 2) {
        // Any word other than "online" is taken as the download page.
        const bool online = std::strcmp(argv[2], "online") == 0;
        HWND shown = PageOf(main, online ? 1008 : 1001);
        HWND hidden = PageOf(main, online ? 1001 : 1008);
        // Both must hold in the same look, so the moment of a switch when both pages or neither is
        // visible does not pass.
        const bool holds =
            WaitFor(30, [&] { return IsWindowVisible(shown) && !IsWindowVisible(hidden); });
        std::printf("%s %s page alone visible\n", holds ? "ok" : "WRONG", argv[2]);
        return holds ? 0 : 1;
    }
    if (command == "about" && argc > 2) {
        DWORD process = 0;
        GetWindowThreadProcessId(main, &process);
        // Posted, since a modal box would keep a sent message from returning until it is closed.
        // Windows uses the low four bits of a system command itself, so a menu item's own id has
        // to be a multiple of 16, as this one is.
        PostMessageW(main, WM_SYSCOMMAND, 16, 0);
        HWND about = nullptr;
        const bool opened = WaitFor(std::atof(argv[2]), [&] {
            about = nullptr;
            for (HWND top = GetTopWindow(nullptr); top != nullptr;
                 top = GetWindow(top, GW_HWNDNEXT)) {
                DWORD owner = 0;
                GetWindowThreadProcessId(top, &owner);
                // The box is known by its process, by not being the main window and by having an
                // OK button, so its title, printed below, need not be known beforehand.
                if (owner == process && top != main && IsWindowVisible(top) &&
                    GetDlgItem(top, IDOK) != nullptr) {
                    about = top;
                }
            }
            return about != nullptr;
        });
        if (!opened) {
            std::puts("WRONG no About box");
            return 1;
        }
        std::printf("about %s\n", Utf8(TextOfWindow(about)).c_str());
        RECT owner{};
        GetWindowRect(main, &owner);
        // Measured before the click on OK, as the box has no place once it is gone; the result is
        // kept so that closing is still tried when the place is wrong.
        const bool centred = CentredOver("About box", about, owner);
        PostMessageW(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
        // The handle stops being a window when the box is destroyed, so a box that is merely
        // hidden does not pass.
        const bool closed = WaitFor(30, [&] { return !IsWindow(about); });
        std::puts(closed ? "ok About box closed" : "WRONG About box stays");
        return centred && closed ? 0 : 1;
    }
    if (command == "close") {
        // Asks the window to close and returns at once, without waiting for the program to end.
        PostMessageW(main, WM_CLOSE, 0, 0);
        return 0;
    }
    // Reached by an unknown command and by a known one that lacks its arguments.
    return Usage();
}
