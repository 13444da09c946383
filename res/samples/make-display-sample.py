#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes display.bin: a short display stream as the counter sends it while it counts a
# batch of twenty 100-yuan notes, with the kinds of damage a real line shows (stray
# bytes, a digit byte from the wrong wiring, a frame cut short by the next header).
# The output is the same on every run; --check compares it with an existing file.
#
# Frames: a header (B1 denomination, C1 note count, D1 accumulated amount, E1 a
# further count) and its 3, 4, 6 or 3 digit codes, leftmost first, 0x00 for blank.
# The amount field uses wiring B, the others wiring A.
import argparse
import pathlib
import sys

# Codes of the digits 0-9 in the two wirings.
WIRING_A = [0xAF, 0x06, 0x6D, 0x4F, 0xC6, 0xCB, 0xEB, 0x0E, 0xEF, 0xCF]
WIRING_B = [0xF5, 0x60, 0xB6, 0xF2, 0x63, 0xD3, 0xD7, 0x70, 0xF7, 0xF3]
BLANK = 0x00

FIELDS = {
    # header: (digits, codes)
    0xB1: (3, WIRING_A),
    0xC1: (4, WIRING_A),
    0xD1: (6, WIRING_B),
    0xE1: (3, WIRING_A),
}


def digit_codes(header, value):
    """The digit codes of a right-aligned number, leading cells blank."""
    digits, codes = FIELDS[header]
    text = str(value).rjust(digits)
    assert len(text) == digits
    return [BLANK if ch == " " else codes[int(ch)] for ch in text]


def frame(header, value):
    return bytes([header] + digit_codes(header, value))


def make_stream():
    out = bytearray()
    out += bytes([0x00, 0xFF, 0x55])  # line noise before the first frame
    out += frame(0xE1, 100)  # the preset batch size
    out += frame(0xB1, 100)  # denomination
    for count in range(1, 21):
        amount = 100 * count
        note_frame = bytearray(frame(0xC1, count))
        if count == 7:
            # The 0 of wiring B is no code of the note-count field; the reader drops it.
            note_frame.insert(2, WIRING_B[0])
        if count == 12:
            # An amount frame cut short: the next header drops it.
            out += frame(0xD1, amount)[:4]
        out += note_frame
        out += frame(0xD1, amount)
        if count == 15:
            out += bytes([0x7E])  # a stray byte between frames
    return bytes(out)


def main():
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("output", nargs="?", default=str(here / "display.bin"))
    parser.add_argument("--check", action="store_true",
                        help="compare with the file instead of writing it")
    args = parser.parse_args()
    data = make_stream()
    path = pathlib.Path(args.output)
    if args.check:
        if not path.exists() or path.read_bytes() != data:
            print(f"{path} differs from what {pathlib.Path(__file__).name} makes", file=sys.stderr)
            return 1
        return 0
    path.write_bytes(data)
    print(f"wrote {len(data)} bytes to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
