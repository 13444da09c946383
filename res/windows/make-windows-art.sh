#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the Windows resource script's pictures from our own artwork in res/: the
# icon (16 and 32 pixels, 256 colours) and the banner (680 x 93, 256 colours) as
# the resource compiler takes them. Run after a change of res/*.png and commit the
# output. Needs ImageMagick's convert. The glyph bitmaps (glyph-00.bmp … glyph-20.bmp)
# come from the segment geometry instead: counter_make_glyph_bitmaps res/windows
# (tools/glyphs), and a test holds them to it.
set -eu
cd "$(dirname "$0")"
convert ../icon-16.png ../icon-32.png -colors 256 icon.ico
convert ../banner.png -colors 256 -type Palette -compress None BMP3:banner.bmp
