#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the firmware samples: A6_V12.hex, a small image in the counter's HEX form,
# beside this script, and on request a 65,535-byte HEX image in 16-byte records for
# timing the loader (counterctl inspect) against other tools.
#
#   make-firmware-samples.py                      # rewrites res/samples/A6_V12.hex
#   make-firmware-samples.py --bench-image PATH   # also writes the 64 KiB image to PATH
import argparse
import pathlib

MAX_IMAGE = 0xFFFF  # a record reaching address 0xFFFF fails the loader


def record(address: int, rtype: int, data: bytes = b"") -> str:
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def hex_text(image: bytes, row: int = 16, preamble=(), newline: str = "\r\n") -> str:
    lines = list(preamble)
    for offset in range(0, len(image), row):
        lines.append(record(offset, 0x00, image[offset:offset + row]))
    lines.append(record(0, 0x01))
    return newline.join(lines) + newline


def bench_byte(i: int) -> int:
    # The same formula as bench/download/DownloadBench.cpp, so both time one image.
    return (i * 37 + (i >> 8)) & 0xFF


def sample_image() -> bytes:
    # An 8051 reset vector jumping over the interrupt vectors, a short idle loop and
    # the firmware's identification text, as a small image of a real build looks.
    image = bytearray(0x30)
    image[0:3] = bytes([0x02, 0x00, 0x30])  # LJMP 0x0030
    image += bytes([0x75, 0x81, 0x60,       # MOV SP,#60h
                    0x75, 0x90, 0xFF,       # MOV P1,#0FFh
                    0x80, 0xFE])            # SJMP $
    image += bytes(0x40 - len(image))
    image += b"A6 counter firmware V12\x00"
    image += bytes((-len(image)) % 16)
    return bytes(image)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bench-image", type=pathlib.Path,
                        help="also write a 65,535-byte HEX image in 16-byte records here")
    args = parser.parse_args()

    here = pathlib.Path(__file__).resolve().parent
    sample = hex_text(sample_image(), preamble=[record(0, 0x04, b"\x00\x00")])
    (here / "A6_V12.hex").write_bytes(sample.encode("ascii"))

    if args.bench_image:
        image = bytes(bench_byte(i) for i in range(MAX_IMAGE))
        args.bench_image.write_bytes(hex_text(image).encode("ascii"))


if __name__ == "__main__":
    main()
