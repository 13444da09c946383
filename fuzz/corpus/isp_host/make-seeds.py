#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed inputs of fuzz_isp_host. An input is a rate byte (bits 0 to 2 the
# rate index; bit 6 a move to a faster rate after the identity, capped at 19200 with
# bit 5; bit 7 the update of only what differs), an image length (16 bits LE), the work (low 2 bits: update, verify, read, erase; the upper 6 bits
# mark the first blocks of the image blank) and a script of chip behaviour, one op
# at a time: a head byte whose
# low 3 bits choose the kind and whose upper 5 bits are a pause in 10 ms steps, then
# the kind's bytes (see PlayedChip::Play in isp_host.cpp).
import pathlib

RAW, ANSWER, OLD_ACK, ANY_ACK, MADE_UP, SYNC, IDENTITY, REPEAT = range(8)


def op(kind, pause=0, *data):
    return bytes([(pause << 3) | kind, *data])


UPDATE, VERIFY, READ, ERASE = range(4)
FAST, CAPPED, CHANGES = 0x40, 0x20, 0x80


def header(rate_index, length, work=UPDATE, blank=0):
    return bytes([rate_index]) + length.to_bytes(2, "little") + bytes([blank << 2 | work])


def healthy(blocks):
    # Sync, identity and erase answered, then each block; the host keeps two on the
    # line, so the answers follow the blocks one by one.
    return op(ANSWER, 1) * 3 + op(ANSWER, 5) * blocks + op(ANSWER)


length = 3 * 512 + 100
seeds = {
    "healthy.bin": header(2, length) + healthy(4),
    "healthy-fast.bin": header(6, 4095) + healthy(8),
    "silent.bin": header(2, 100),
    "old-protocol.bin": header(2, 100) + op(SYNC, 1, 2),
    "other-capacity.bin": header(2, 100) + op(ANSWER, 1) + op(IDENTITY, 1, 3, 0x20),
    # Acknowledgements of an address never sent, every 100 ms, after a good start.
    "never-sent.bin": header(2, length) + op(ANSWER, 1) * 3
    + op(ANY_ACK, 10, 0x00, 0x3E, 0x12, 0x34, 0) * 40,
    # Block 0's acknowledgement again and again.
    "block-zero-again.bin": header(2, length) + op(ANSWER, 1) * 3 + op(ANSWER, 5)
    + op(OLD_ACK, 10, 0) * 40,
    "repeats.bin": header(3, length) + op(ANSWER, 1) * 3 + op(ANSWER, 5) + op(REPEAT, 10, 7) * 10,
    "noise-between.bin": header(2, 600) + op(RAW, 0, 4, 0xA5, 0x53, 0x00, 0x01) + healthy(2),
    "made-up.bin": header(2, 600) + op(ANSWER, 1) * 2 + op(MADE_UP, 1, 2, 1, 0) + healthy(2),
    # A start byte claiming a long reply, then true answers right behind it.
    "long-claim.bin": header(2, 600) + op(RAW, 0, 4, 0xA5, 0x53, 0x00, 0xFD) + healthy(2),
    "vanish.bin": header(2, length) + op(ANSWER, 1) * 3 + op(ANSWER, 5) + op(REPEAT, 0, 0xFF),
    # Blocks 1 and 3 blank: two proofs, then the other two blocks.
    "blank-blocks.bin": header(6, 4 * 512, UPDATE, 0b1010) + op(ANSWER, 1) * 5 + op(ANSWER, 5) * 3,
    "blank-old-protocol.bin": header(2, 4 * 512, UPDATE, 0b1010) + op(SYNC, 1, 1)
    + op(ANSWER, 1) * 3 + op(ANSWER, 5) * 5,
    "verify.bin": header(6, 4 * 512, VERIFY) + op(ANSWER, 1) * 2 + op(ANSWER, 1) * 5,
    "verify-old-protocol.bin": header(6, 4 * 512, VERIFY) + op(SYNC, 1, 1) + op(ANSWER, 1) * 3,
    "verify-made-up.bin": header(6, 1024, VERIFY) + op(ANSWER, 1) * 2
    + op(MADE_UP, 1, 6, 0, 8, 0, 0, 0, 2, 0, 0, 1, 2) + op(ANSWER, 1) * 4,
    "read.bin": header(6, 1000, READ) + op(ANSWER, 1) * 2 + op(ANSWER, 2) * 6,
    "read-short.bin": header(6, 1000, READ) + op(ANSWER, 1) * 2
    + op(MADE_UP, 1, 7, 0, 4, 0, 0, 1, 2) + op(ANSWER, 2) * 6,
    "erase.bin": header(6, 100, ERASE) + op(ANSWER, 1) * 2 + op(ANSWER, 5) * 3,
    # Sync and identity at 4800, the rate change taken and confirmed, then the update of
    # only what differs: the whole CRC, 32 block CRCs, the erase and the blocks.
    "fast-changes.bin": header(FAST | CHANGES | 2, 3 * 512 + 100) + op(ANSWER, 1) * 4
    + op(ANSWER, 1) * 34 + op(ANSWER, 5) * 40,
    # The rate taken, the sync at it never answered: the way back, a new sync.
    "fast-lost.bin": header(FAST | 2, 100, VERIFY) + op(ANSWER, 1) * 3 + op(RAW, 31, 0)
    + op(RAW, 31, 0) + op(RAW, 31, 0) + op(ANSWER, 1) * 8,
    "capped-refused.bin": header(FAST | CAPPED | 2, 100, READ) + op(ANSWER, 1) * 2
    + op(MADE_UP, 1, 8, 2, 4, 0x80, 0x25, 0, 0) + op(ANSWER, 1) * 8,
}
here = pathlib.Path(__file__).resolve().parent
for name, data in seeds.items():
    (here / name).write_bytes(data)
