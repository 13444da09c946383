// SPDX-License-Identifier: MIT
// The desktop program's window arithmetic on plain rectangles, apart from windows.h so
// that a test on any system holds it: where a window stands centred over its owner or
// the screen, and how far a label grows to fit its text.
#pragma once

#include <algorithm>

namespace counter::win {

// A rectangle as Windows gives one: right and bottom one past the last pixel.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    constexpr int Width() const { return right - left; }
    constexpr int Height() const { return bottom - top; }
};

struct Extent {
    int width = 0;
    int height = 0;
};

struct Corner {
    int x = 0;
    int y = 0;
};

// The top-left corner of a window the size of window, centred over over (its owner,
// or the screen) across by the widths and down by the heights, a pixel left over
// going to the right and below; then moved as little as it takes to lie within screen,
// so a box over an owner dragged half off the screen still shows whole. A window
// larger than the screen keeps its top-left corner on it.
constexpr Corner CentredCorner(Box window, Box over, Box screen) {
    const auto centre = [](int start, int room, int size) {
        const int spare = room - size;
        // Halved towards minus infinity, so a larger window overhangs both sides alike.
        return start + (spare >= 0 ? spare / 2 : -((1 - spare) / 2));
    };
    const auto within = [](int at, int size, int start, int end) {
        return std::max(start, std::min(at, end - size));
    };
    const int x = centre(over.left, over.Width(), window.Width());
    const int y = centre(over.top, over.Height(), window.Height());
    return {within(x, window.Width(), screen.left, screen.right),
            within(y, window.Height(), screen.top, screen.bottom)};
}

// The size of a label that must show text needing needed pixels: as wide as the text
// where the template's label is narrower, and, with growDown, as tall; never smaller
// than the template made it.
constexpr Extent FittedExtent(Extent label, Extent needed, bool growDown) {
    return {std::max(label.width, needed.width),
            growDown ? std::max(label.height, needed.height) : label.height};
}

}  // namespace counter::win
