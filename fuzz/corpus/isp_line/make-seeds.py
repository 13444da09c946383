#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed inputs of fuzz_isp_line: host sessions as the ISP library sends
# them (wake-up, sync, identify, erase, program, leave), whole and cut short.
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
seeds = {
    "session.bin": session,
    "wake-only.bin": wake,
    "cut-program.bin": session[: len(session) // 2],
    "bad-address.bin": wake + command("E") + command("P", (0x3FF0).to_bytes(2, "little") + block),
    "noise-then-sync.bin": bytes(range(0xB0, 0xF0)) + wake,
}
here = pathlib.Path(__file__).resolve().parent
for name, data in seeds.items():
    (here / name).write_bytes(data)
