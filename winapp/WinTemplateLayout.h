// SPDX-License-Identifier: MIT
// The templates' dialog units in pixels by the one rule of the desktop tool: a
// horizontal unit is 1.5 pixels and a vertical unit 1.625, Tahoma 8 point's base
// units at 96 DPI, each value to the nearest pixel. The dialog manager converts with
// the base units of the font it actually finds; where that font is not Windows' own
// Tahoma (Wine ships a face of other widths), the dialog and its controls are placed
// again from their template by this rule, so every control stands where it does on
// Windows. Where the font's base units are the rule's, nothing moves.
#pragma once

#include "WinShared.h"

namespace counter::win {

// Places the client area and each control of dialog (made from template id) at the
// rule's pixels. Picture controls keep their size, which is their picture's.
void ApplyTemplateLayout(HWND dialog, int templateId);

}  // namespace counter::win
