// SPDX-License-Identifier: MIT
// Verify, read back and erase against a chip of the test's making (ScriptedBootloader),
// for answers the simulated bootloader never gives: a refusal that still echoes the
// range, a read that disagrees with the chip's own CRC, and a chip as slow as the
// waits allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ChipModels.h"
#include "IspBench.h"
#include "IspSession.h"
#include "IspUpdate.h"
#include "ScriptedBootloader.h"

namespace counter::isp {
namespace {

using test::Bytes;
using test::Pattern;
using test::ScriptedBootloader;

const ChipModel& kChip = kChipModels[test::kTarget];
constexpr std::uint32_t kBaud = 4800;

IspRequest Request(const Bytes* image = nullptr) {
    IspRequest request{};
    request.baudRate = kBaud;
    request.chipIndex = test::kTarget;
    if (image != nullptr) {
        request.length = static_cast<std::uint32_t>(image->size());
        request.data = image->data();
    }
    return request;
}

std::uint8_t ReadBack(ScriptedBootloader& chip, Bytes& out) {
    const IspRequest request = Request();
    out.assign(kChip.capacity, 0);
    std::uint32_t length = 0;
    const std::uint8_t code = ReadChip(&request, out.data(), static_cast<std::uint32_t>(out.size()),
                                       &length, chip.Environment());
    EXPECT_EQ(length, code == 0 ? kChip.capacity : 0u);
    return code;
}

std::uint8_t VerifyAgainst(ScriptedBootloader& chip, const Bytes& image, IspVerifyResult& result) {
    const IspRequest request = Request(&image);
    return VerifyChip(&request, &result, chip.Environment());
}

// The first address a CRC or read request asks for.
std::uint32_t AddressOf(const Frame& request) {
    return ReadLe16(request.payload);
}

// The flash of the pattern, with one byte of block 7 changed in the image compared
// with it, so that a verify asks the CRC of every block.
Bytes ImageDifferingInBlock7(const Bytes& flash) {
    Bytes image = flash;
    image[7 * kChip.blockSize + 3] ^= 0x01;
    return image;
}

// A chip that refuses a CRC or a read and still echoes the request's range, with the
// payload a good answer would carry, has refused: the call ends with 0xEE and names
// the request, and never takes the refusal's bytes or CRC for the flash's.
TEST(IspScriptedChip, ARefusalThatEchoesTheRangeIsARefusal) {
    enum class Call { kRead, kVerify, kErase };
    struct Case {
        const char* what;
        Call call;
        Command command;
        std::uint32_t address;
        ReplyStatus status;
        const char* detail;
    };
    const Case cases[] = {
        {"a read piece, status 1 with its bytes", Call::kRead, Command::Read, 0x00FD,
         ReplyStatus::Failed, "the chip refused the read of 253 bytes at 0x00FD"},
        {"the last, short read piece, status 2 with its bytes", Call::kRead, Command::Read, 0x3F40,
         ReplyStatus::BadAddress, "the chip refused the read of 192 bytes at 0x3F40"},
        {"the read's CRC of the whole flash, with the true CRC", Call::kRead, Command::RangeCrc,
         0x0000, ReplyStatus::Failed, "the chip refused the CRC of 16384 bytes at 0x0000"},
        {"a verify's CRC of a block, with the true CRC", Call::kVerify, Command::RangeCrc, 0x0200,
         ReplyStatus::BadAddress, "the chip refused the CRC of 512 bytes at 0x0200"},
        {"the erase's proof, with the CRC of a blank flash", Call::kErase, Command::RangeCrc,
         0x0000, ReplyStatus::Failed, "the chip refused the CRC of 16384 bytes at 0x0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBootloader chip;
        chip.flash = Pattern(kChip.capacity);
        chip.answer =
            [&](const ScriptedBootloader::Received& r) -> std::optional<ScriptedBootloader::Reply> {
            if (r.frame.command != static_cast<std::uint8_t>(c.command) ||
                AddressOf(r.frame) != c.address) {
                return std::nullopt;
            }
            return ScriptedBootloader::Reply{chip.Sound(r.frame, c.status)};
        };
        std::uint8_t code = 0;
        if (c.call == Call::kRead) {
            Bytes out;
            code = ReadBack(chip, out);
        } else if (c.call == Call::kVerify) {
            IspVerifyResult result{};
            code = VerifyAgainst(chip, ImageDifferingInBlock7(chip.flash), result);
        } else {
            const IspRequest request = Request();
            code = EraseChip(&request, chip.Environment());
        }
        EXPECT_EQ(code, UARTISP_ERR_READ);
        EXPECT_EQ(LastErrorDetail(), c.detail);
        EXPECT_EQ(CurrentUpdateDetail().failedAddress, c.address);
    }
}

// Every piece of a read arrives whole and well framed, but one byte of them is not
// what the flash holds, and the chip's CRC of its whole flash is the true one: the
// read fails and hands out nothing. (The simulator's readback fault changes the
// byte in the CRC alike, so only such a chip shows this.)
TEST(IspScriptedChip, AReadThatDisagreesWithTheChipsCrcFails) {
    const std::optional<std::uint32_t> wrongAt[] = {std::nullopt, 0x0000, 0x1234, 0x3FFF};
    for (const std::optional<std::uint32_t> wrong : wrongAt) {
        SCOPED_TRACE(wrong ? std::to_string(*wrong) : "no wrong byte");
        ScriptedBootloader chip;
        chip.flash = Pattern(kChip.capacity);
        chip.answer =
            [&](const ScriptedBootloader::Received& r) -> std::optional<ScriptedBootloader::Reply> {
            if (!wrong || r.frame.command != static_cast<std::uint8_t>(Command::Read)) {
                return std::nullopt;
            }
            const ReadRequest range = *ParseReadRequest(r.frame.payload);
            if (*wrong < range.address || *wrong >= range.address + range.length) {
                return std::nullopt;
            }
            Bytes piece(chip.flash.begin() + range.address,
                        chip.flash.begin() + range.address + range.length);
            piece[*wrong - range.address] ^= 0x10;
            Bytes reply;
            AppendReadReply(reply, ReplyStatus::Ok, range.address, piece);
            return ScriptedBootloader::Reply{reply};
        };
        Bytes out;
        const std::uint8_t code = ReadBack(chip, out);
        if (!wrong) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(out == chip.flash) << "the flash read back differs";
            continue;
        }
        EXPECT_EQ(code, UARTISP_ERR_READ);
        EXPECT_EQ(LastErrorDetail(), "the flash read back does not match the chip's CRC of it");
    }
}

// The wait a CRC or read reply is given from the last reply, or from the start of its
// run (PROTOCOL.md, "Timeouts and retries"): the line time of two requests and the
// longest reply, the chip's read time of two ranges, and the reply margin.
std::chrono::nanoseconds ReplyWait(Command command, std::uint32_t longest) {
    const bool read = command == Command::Read;
    const std::size_t request = (read ? kReadRequestSize : kRangeCrcRequestSize) + kFrameOverhead;
    const std::size_t reply = (read ? ReadReplySize(longest) : kRangeCrcReplySize) + kFrameOverhead;
    return ByteTime(kBaud) * static_cast<std::int64_t>(kReadWindow * request + reply) +
           kReadTimePerByte * static_cast<std::int64_t>(kReadWindow * longest) +
           std::chrono::nanoseconds(kReplyMargin);
}

// The slowest chip the protocol admits, at 4800 baud: it takes the model's longest
// read time for every byte of both ranges on the line before it answers, and its
// answer comes the whole reply margin late (an adapter's latency), so the last byte of
// every reply arrives exactly when the wait for it ends. Such a chip is heard: the read
// (full windows of 253-byte pieces, then the CRC of the whole flash) and the verify
// (the CRC of every block) go through without sending any request twice.
TEST(IspScriptedChip, TheSlowestChipTheWaitsAdmitIsHeardWithoutAResend) {
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "read");
        ScriptedBootloader chip;
        chip.flash = Pattern(kChip.capacity);
        IspClock::time_point lastDue{};
        chip.answer =
            [&](const ScriptedBootloader::Received& r) -> std::optional<ScriptedBootloader::Reply> {
            const auto command = static_cast<Command>(r.frame.command);
            if (command != Command::Read && command != Command::RangeCrc) {
                return std::nullopt;
            }
            // A read's wait is the longest piece's; a CRC answers in 8 bytes whatever
            // its range, which the chip reads whole.
            const std::uint32_t longest = command == Command::Read
                                              ? static_cast<std::uint32_t>(kMaxReadLength)
                                              : ParseRangeCrcRequest(r.frame.payload)->length;
            // A request that comes while a reply is still due waits its turn behind it;
            // one that starts a run is measured from the host's first write of it.
            lastDue = std::max(lastDue, r.began) + ReplyWait(command, longest);
            Bytes bytes = chip.Sound(r.frame);
            const auto lineTime = ByteTime(kBaud) * static_cast<std::int64_t>(bytes.size());
            return ScriptedBootloader::Reply{std::move(bytes), lastDue - lineTime - r.arrived};
        };
        if (verify) {
            IspVerifyResult result{};
            EXPECT_EQ(VerifyAgainst(chip, ImageDifferingInBlock7(chip.flash), result),
                      UARTISP_ERR_DIFFERENT)
                << LastErrorDetail();
            EXPECT_EQ(result.blocksDiffering, 1u);
            EXPECT_EQ(result.firstDiffering, 7u * kChip.blockSize);
        } else {
            Bytes out;
            EXPECT_EQ(ReadBack(chip, out), 0) << LastErrorDetail();
            EXPECT_TRUE(out == chip.flash) << "the flash read back differs";
        }
        std::set<std::pair<std::uint8_t, Bytes>> asked;
        int requests = 0;
        for (const Frame& frame : chip.Frames()) {
            if (frame.command == static_cast<std::uint8_t>(Command::Read) ||
                frame.command == static_cast<std::uint8_t>(Command::RangeCrc)) {
                ++requests;
                EXPECT_TRUE(asked.insert({frame.command, frame.payload}).second)
                    << "sent again: " << static_cast<char>(frame.command) << " at "
                    << AddressOf(frame);
            }
        }
        EXPECT_GE(requests, verify ? 32 : 66);
    }
}

}  // namespace
}  // namespace counter::isp
