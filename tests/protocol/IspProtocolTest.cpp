// SPDX-License-Identifier: MIT
// The bootloader protocol's byte level: the CRC against its published check value,
// the frames exactly as isp/PROTOCOL.md writes them out, and the parser's hunt for
// good frames among noise and damaged ones.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"

namespace counter::isp {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

TEST(IspProtocol, CrcIsCcittFalse) {
    constexpr std::string_view check = "123456789";
    const std::vector<std::uint8_t> bytes(check.begin(), check.end());
    EXPECT_EQ(Crc16(bytes), 0x29B1);
    EXPECT_EQ(Crc16({}), 0xFFFF);
    // Fed in two parts, the CRC is the same.
    EXPECT_EQ(Crc16(std::span(bytes).subspan(4), Crc16(std::span(bytes).first(4))), 0x29B1);
}

// The examples of PROTOCOL.md, byte for byte.
TEST(IspProtocol, FramesMatchTheDocumentedBytes) {
    std::vector<std::uint8_t> sync;
    AppendCommand(sync, Command::Sync, {});
    EXPECT_EQ(sync, Bytes({0x5A, 0x53, 0x00, 0x00, 0x02, 0xCB}));

    const struct {
        Command command;
        std::vector<std::uint8_t> bytes;
    } empty[] = {{Command::Identify, Bytes({0x5A, 0x49, 0x00, 0x00, 0xA0, 0x4F})},
                 {Command::Erase, Bytes({0x5A, 0x45, 0x00, 0x00, 0xC1, 0x3A})},
                 {Command::Leave, Bytes({0x5A, 0x52, 0x00, 0x00, 0x32, 0xFC})}};
    for (const auto& e : empty) {
        std::vector<std::uint8_t> frame;
        AppendCommand(frame, e.command, {});
        EXPECT_EQ(frame, e.bytes) << static_cast<char>(e.command);
    }

    std::vector<std::uint8_t> program;
    AppendProgramCommand(program, 0x0200, Bytes({0x02, 0x00, 0x10}));
    EXPECT_EQ(program, Bytes({0x5A, 0x50, 0x05, 0x00, 0x00, 0x02, 0x02, 0x00, 0x10, 0xC4, 0x12}));

    std::vector<std::uint8_t> reply;
    AppendReply(reply, 'S', ReplyStatus::Ok, Bytes({kProtocolVersion}));
    EXPECT_EQ(reply, Bytes({0xA5, 0x53, 0x00, 0x01, 0x01, 0x37, 0x49}));
}

struct ParseCase {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> commands;  // the commands of the frames found, in order
};

// The record's byte order, little-endian: every byte of the capacity and the block
// size lands in its own place, both ways, and the counter's chip reads as its row.
TEST(IspProtocol, IdentityRecordReadsBackWhatWasMade) {
    const struct {
        std::array<std::uint8_t, 3> identity;
        std::uint32_t capacity;
        std::uint16_t blockSize;
        IdentityRecord bytes;
    } cases[] = {
        {{0x82, 0xF2, 0x16}, 16384, 512, {0x82, 0xF2, 0x16, 0x00, 0x40, 0x00, 0x00, 0x00, 0x02}},
        {{0x01, 0x02, 0x03},
         0x89ABCDEF,
         0xFEDC,
         {0x01, 0x02, 0x03, 0xEF, 0xCD, 0xAB, 0x89, 0xDC, 0xFE}},
        {{0x00, 0x00, 0x00}, 0, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeIdentityRecord(c.identity, c.capacity, c.blockSize), c.bytes) << c.capacity;
        const IdentityFields read = ReadIdentityRecord(c.bytes);
        EXPECT_EQ(read.identity, c.identity) << c.capacity;
        EXPECT_EQ(read.capacity, c.capacity);
        EXPECT_EQ(read.blockSize, c.blockSize) << c.capacity;
    }
    static_assert(ReadIdentityRecord(IdentityOf(kCounterChip)).capacity == kCounterChip.capacity);
}

TEST(IspProtocol, ParserFindsGoodFramesOnly) {
    std::vector<std::uint8_t> good;
    AppendReply(good, 'I', ReplyStatus::Ok, Bytes({1, 2, 3}));
    std::vector<std::uint8_t> other;
    AppendReply(other, 'E', ReplyStatus::Failed, {});
    std::vector<std::uint8_t> damaged = good;
    damaged[5] ^= 0x10;
    std::vector<std::uint8_t> tooLong = Bytes({0xA5, 'P', 0x00, 0xFF});  // above maxPayload

    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const std::vector<ParseCase> cases{
        {"display stream before a reply",
         join({Bytes({0xC1, 0xAF, 0xA5, 0x6D, 0x4F}), good}),
         {'I'}},
        {"damaged frame, then a good one", join({damaged, other}), {'E'}},
        {"length beyond the limit is no frame", join({tooLong, good}), {'I'}},
        {"two frames back to back", join({good, other}), {'I', 'E'}},
        {"a start byte at the very end waits", join({good, Bytes({0xA5})}), {'I'}},
    };
    for (const ParseCase& c : cases) {
        // Byte by byte, as a line delivers them.
        FrameParser parser(FrameKind::Reply, 16);
        std::vector<std::uint8_t> found;
        for (const std::uint8_t b : c.stream) {
            parser.Push(b);
            while (auto frame = parser.Next()) {
                found.push_back(frame->command);
                if (frame->command == 'I') {
                    EXPECT_EQ(frame->payload, Bytes({1, 2, 3})) << c.name;
                }
            }
        }
        EXPECT_EQ(found, c.commands) << c.name;
    }
}

TEST(IspProtocol, CommandParserReadsSixteenBitLengths) {
    std::vector<std::uint8_t> image(512);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::vector<std::uint8_t> frame;
    AppendProgramCommand(frame, 0x3E00, image);
    FrameParser parser(FrameKind::Command, 514);
    for (const std::uint8_t b : frame) {
        parser.Push(b);
    }
    const auto parsed = parser.Next();
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->command, 'P');
    ASSERT_EQ(parsed->payload.size(), 514u);
    EXPECT_EQ(ReadLe16(parsed->payload), 0x3E00);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), parsed->payload.begin() + 2));
}

TEST(IspChipTable, HoldsTheTargetAndSoundModels) {
    int targets = 0;
    for (std::size_t i = 0; i < kChipModels.size(); ++i) {
        if (std::string_view(kChipModels[i].name) == "MG82FE216") {
            ++targets;
            EXPECT_EQ(kChipModels[i].capacity, 16384u);
            EXPECT_TRUE(SupportsRate(kChipModels[i], 4800));
        }
    }
    EXPECT_EQ(targets, 1);
    const ChipModel& chip = kChipModels[2];
    for (const std::uint32_t baud : {0u, 4799u, 5000u, 115200u}) {
        EXPECT_FALSE(SupportsRate(chip, baud)) << baud;
    }
    EXPECT_FALSE(SupportsRate(kChipModels[0], 57600)) << "above the MG82FE104's maximum";
}

}  // namespace
}  // namespace counter::isp
