#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed inputs of fuzz_isp_line: host sessions as the ISP library sends
# them (wake-up, sync, identify, erase, program, leave), whole and cut short, and
# the read-back commands (CRC of a range, read in pieces), inside the flash and not,
# the rate change, the erase of one block and the CRCs of blocks.
import pathlib


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def command(code, payload=b""):
    body = bytes([ord(code)]) + len(payload).to_bytes(2, "little") + payload
    return b"\x5a" + body + crc16(body).to_bytes(2, "little")


wake = b"\x55\x55" + command("S")
block = bytes((i * 7 + 3) & 0xFF for i in range(512))
session = (wake + command("I") + command("E") + command("P", (0).to_bytes(2, "little") + block)
           + command("P", (512).to_bytes(2, "little") + block[:100]) + command("R"))
def crc_range(address, length):
    return command("C", address.to_bytes(2, "little") + length.to_bytes(4, "little"))


def read(address, length):
    return command("D", address.to_bytes(2, "little") + bytes([length]))


read_back = (wake + command("I") + crc_range(0, 16384) + crc_range(0x01F0, 0x220)
             + b"".join(read(a, 253) for a in range(0, 253 * 4, 253)) + read(16384 - 1, 1)
             + command("R"))
out_of_range = (wake + crc_range(16383, 2) + crc_range(0x100, 0) + crc_range(1, 0xFFFFFFFF)
                + crc_range(16384, 1) + read(0, 254) + read(0, 255) + read(0xFFFF, 1)
                + read(0x100, 0) + command("C", b"\x00\x00\x10\x00") + command("D", b"\x00"))
verify = (wake + command("E") + command("P", (0x0100).to_bytes(2, "little") + block[:64])
          + crc_range(0x0100, 64) + read(0x00F0, 32) + command("R"))
set_rate = command("T", (57600).to_bytes(4, "little"))
fast = (wake + command("I") + set_rate + command("T", (115200).to_bytes(4, "little"))
        + command("T", b"\x00") + wake + command("B", (0x0200).to_bytes(2, "little"))
        + command("B", (0x0201).to_bytes(2, "little")) + command("B", (0x4000).to_bytes(2, "little"))
        + command("B", b"\x00") + command("P", (0x0200).to_bytes(2, "little") + block)
        + command("K", bytes([0, 4])) + command("K", bytes([30, 4])) + command("K", bytes([0, 0]))
        + command("K", bytes([1])) + command("R"))
seeds = {
    "session.bin": session,
    "rate-and-blocks.bin": fast,
    "wake-only.bin": wake,
    "cut-program.bin": session[: len(session) // 2],
    "bad-address.bin": wake + command("E") + command("P", (0x3FF0).to_bytes(2, "little") + block),
    "noise-then-sync.bin": bytes(range(0xB0, 0xF0)) + wake,
    "read-back.bin": read_back,
    "read-out-of-range.bin": out_of_range,
    "verify-after-program.bin": verify,
    "cut-read.bin": read_back[: len(read_back) * 2 // 3],
}
here = pathlib.Path(__file__).resolve().parent
for name, data in seeds.items():
    (here / name).write_bytes(data)
