// SPDX-License-Identifier: MIT
// The bootloader protocol's byte level: the CRC against its published check value,
// the frames exactly as isp/PROTOCOL.md writes them out, the read-back payloads and
// ranges, and the parser's hunt for good frames among noise and damaged ones.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "IspProtocol.h"

namespace counter::isp {
namespace {

// Taking ints lets plain literals and the named version constants share one list. Each value keeps
// only its low eight bits, and an empty list gives an empty vector, which stands for a payload of
// no bytes.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// The key of the published SipHash test vectors: 00 01 … 0F.
DigestKey TestKey() {
    DigestKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    return key;
}

// SipHash-2-4 against the published vectors (key 00 … 0F, message 00 01 … of each
// length): the empty message, one byte, a word and seven bytes beyond, and the last.
TEST(IspProtocol, DigestIsSipHash24) {
    const struct {
        std::size_t length;
        std::uint64_t digest;
    } vectors[] = {{0, 0x726fdb47dd0e0e31},
                   {1, 0x74f839c593dc67fd},
                   {15, 0xa129ca6149be45e5},
                   {63, 0x958a324ceb064572}};
    for (const auto& v : vectors) {
        // Length 0 leaves the vector empty and the fill loop idle, so the digest then rests on the
        // key and the length alone.
        std::vector<std::uint8_t> message(v.length);
        for (std::size_t i = 0; i < message.size(); ++i) {
            message[i] = static_cast<std::uint8_t>(i);
        }
        // SipHash takes 8-byte words and packs the rest with the length into a final one. 15 bytes
        // are one full word and a tail of seven, 63 are seven words and a tail of seven, so a
        // mistake in the tail shows apart from one in the word loop.
        EXPECT_EQ(SipHash24(TestKey(), message), v.digest) << v.length << " bytes";
    }
}

TEST(IspProtocol, CrcIsCcittFalse) {
    constexpr std::string_view check = "123456789";
    // The bytes are copied from a string_view, which has no terminating zero, so exactly the nine
    // digits go into the CRC.
    const std::vector<std::uint8_t> bytes(check.begin(), check.end());
    EXPECT_EQ(Crc16(bytes), 0x29B1);
    // No input returns the start value unchanged, which is what lets a CRC be carried on from an
    // earlier part.
    EXPECT_EQ(Crc16({}), 0xFFFF);
    // Fed in two parts, the CRC is the same.
    EXPECT_EQ(Crc16(std::span(bytes).subspan(4), Crc16(std::span(bytes).first(4))), 0x29B1);
}

// The examples of PROTOCOL.md, byte for byte.
TEST(IspProtocol, FramesMatchTheDocumentedBytes) {
    std::vector<std::uint8_t> sync;
    AppendCommand(sync, Command::Sync, {});
    // A command is the start byte 0x5A, the letter, a two-byte length with the low byte first, the
    // payload and the CRC, also low byte first. The CRC leaves the start byte out: over 53 00 00
    // it is 0xCB02, sent as 02 CB.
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
        // The enum's value is the letter on the wire, so a failure names its command as I, E or R.
        EXPECT_EQ(frame, e.bytes) << static_cast<char>(e.command);
    }

    std::vector<std::uint8_t> program;
    // The address goes ahead of the data, low byte first, and counts in the length: two address
    // bytes and three data bytes give 05 00.
    AppendProgramCommand(program, 0x0200, Bytes({0x02, 0x00, 0x10}));
    EXPECT_EQ(program, Bytes({0x5A, 0x50, 0x05, 0x00, 0x00, 0x02, 0x02, 0x00, 0x10, 0xC4, 0x12}));

    std::vector<std::uint8_t> reply;
    // A reply's header is four bytes too, but holds a status and a one-byte length where a command
    // has a two-byte length. No reply can therefore carry more than 255 payload bytes.
    AppendReply(reply, 'S', ReplyStatus::Ok, Bytes({kOldestProtocolVersion}));
    EXPECT_EQ(reply, Bytes({0xA5, 0x53, 0x00, 0x01, 0x01, 0x37, 0x49}));

    // Gives each row a fresh vector, so the expected bytes are those of a single frame. The
    // parameter is generic because each row passes a lambda of its own type.
    const auto built = [](auto append) {
        std::vector<std::uint8_t> frame;
        append(frame);
        return frame;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::vector<std::uint8_t> bytes;
    } readBack[] = {
        {"sync reply of a version 2 chip",
         built([](auto& f) { AppendReply(f, 'S', ReplyStatus::Ok, Bytes({kReadBackVersion})); }),
         Bytes({0xA5, 0x53, 0x00, 0x01, 0x02, 0x54, 0x79})},
        {"sync reply of a version 3 chip",
         built([](auto& f) { AppendReply(f, 'S', ReplyStatus::Ok, Bytes({kProtocolVersion})); }),
         Bytes({0xA5, 0x53, 0x00, 0x01, 0x03, 0x75, 0x69})},
        {"set rate 57600", built([](auto& f) { AppendSetRateCommand(f, 57600); }),
         Bytes({0x5A, 0x54, 0x04, 0x00, 0x00, 0xE1, 0x00, 0x00, 0x3F, 0x4B})},
        {"its reply, taken", built([](auto& f) { AppendSetRateReply(f, ReplyStatus::Ok, 57600); }),
         Bytes({0xA5, 0x54, 0x00, 0x04, 0x00, 0xE1, 0x00, 0x00, 0x98, 0xC4})},
        {"a chip that takes at most 4800",
         built([](auto& f) { AppendSetRateReply(f, ReplyStatus::BadAddress, 4800); }),
         Bytes({0xA5, 0x54, 0x02, 0x04, 0xC0, 0x12, 0x00, 0x00, 0x7E, 0x46})},
        {"a version 2 chip's reply to it", built([](auto& f) {
             // The refusal echoes the letter it was sent, 0x54, with status 0x03 and no payload.
             // AppendReply takes the command as a raw byte, hence the cast.
             AppendReply(f, static_cast<std::uint8_t>(Command::SetRate),
                         ReplyStatus::UnknownCommand, {});
         }),
         Bytes({0xA5, 0x54, 0x03, 0x00, 0xC1, 0x1B})},
        {"erase the block at 0200", built([](auto& f) { AppendEraseBlockCommand(f, 0x0200); }),
         Bytes({0x5A, 0x42, 0x02, 0x00, 0x00, 0x02, 0xCD, 0x89})},
        {"its reply", built([](auto& f) { AppendEraseBlockReply(f, ReplyStatus::Ok, 0x0200); }),
         Bytes({0xA5, 0x42, 0x00, 0x02, 0x00, 0x02, 0xC5, 0x0A})},
        {"the reply for 4000, past the flash",
         built([](auto& f) { AppendEraseBlockReply(f, ReplyStatus::BadAddress, 0x4000); }),
         Bytes({0xA5, 0x42, 0x02, 0x02, 0x00, 0x40, 0x2B, 0x8F})},
        {"CRCs of blocks 0 to 3", built([](auto& f) { AppendBlockCrcsCommand(f, 0, 4); }),
         Bytes({0x5A, 0x4B, 0x02, 0x00, 0x00, 0x04, 0x77, 0x41})},
        {"their reply from an erased chip", built([](auto& f) {
             // Erased flash reads as 0xFF, and a block is 512 bytes. Its CRC is 0x6995, sent as 95
             // 69 four times after the index of the first block, which makes the payload 1 + 4 * 2
             // = 9 bytes.
             const std::vector<std::uint8_t> erased(512, 0xFF);
             const std::uint16_t crc = Crc16(erased);
             const std::array<std::uint16_t, 4> crcs{crc, crc, crc, crc};
             AppendBlockCrcsReply(f, ReplyStatus::Ok, 0, crcs);
         }),
         Bytes({0xA5, 0x4B, 0x00, 0x09, 0x00, 0x95, 0x69, 0x95, 0x69, 0x95, 0x69, 0x95, 0x69, 0x69,
                0x2B})},
        {"the reply for blocks 30 to 33",
         built([](auto& f) { AppendBlockCrcsReply(f, ReplyStatus::BadAddress, 30, {}); }),
         Bytes({0xA5, 0x4B, 0x02, 0x01, 0x1E, 0xED, 0x5A})},
        {"digest of blocks 0 to 31 under the key 00 01 … 0F",
         built([](auto& f) { AppendDigestCommand(f, TestKey(), 0, 32); }),
         Bytes({0x5A, 0x48, 0x12, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x20, 0xFE, 0x1D})},
        {"its reply from an erased chip", built([](auto& f) {
             // The digest runs over the whole flash, 16384 bytes or 32 blocks, matching the range
             // 00 20 at the end of the request above. The reply puts the first block's index
             // before the eight digest bytes.
             const std::vector<std::uint8_t> erased(kCounterChip.capacity, 0xFF);
             AppendDigestReply(f, ReplyStatus::Ok, 0, SipHash24(TestKey(), erased));
         }),
         Bytes({0xA5, 0x48, 0x00, 0x09, 0x00, 0x0F, 0x0A, 0x2B, 0xC3, 0x0F, 0xE4, 0x3F, 0x9F, 0xB1,
                0xA9})},
        {"the reply for a digest from block 32, past the flash",
         built([](auto& f) { AppendDigestReply(f, ReplyStatus::BadAddress, 32, std::nullopt); }),
         Bytes({0xA5, 0x48, 0x02, 0x01, 0x20, 0xAC, 0x16})},
        {"CRC of the whole flash",
         built([](auto& f) { AppendRangeCrcCommand(f, 0x0000, kCounterChip.capacity); }),
         Bytes({0x5A, 0x43, 0x06, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x89, 0xF7})},
        {"its reply from an erased chip", built([](auto& f) {
             // The reply repeats the address and the four-byte length before the CRC, 2 + 4 + 2 =
             // 8 bytes, so it shows which range it answers. The CRC here is 0xFFF0, sent as F0 FF.
             const std::vector<std::uint8_t> erased(kCounterChip.capacity, 0xFF);
             AppendRangeCrcReply(f, ReplyStatus::Ok,
                                 {0x0000, kCounterChip.capacity, Crc16(erased)});
         }),
         Bytes(
             {0xA5, 0x43, 0x00, 0x08, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0xF0, 0xFF, 0x86, 0xDD})},
        {"a version 1 chip's reply", built([](auto& f) {
             AppendReply(f, static_cast<std::uint8_t>(Command::RangeCrc),
                         ReplyStatus::UnknownCommand, {});
         }),
         Bytes({0xA5, 0x43, 0x03, 0x00, 0x32, 0xDD})},
        {"read 4 bytes at 0200", built([](auto& f) { AppendReadCommand(f, 0x0200, 4); }),
         Bytes({0x5A, 0x44, 0x03, 0x00, 0x00, 0x02, 0x04, 0x95, 0xAA})},
        {"its reply", built([](auto& f) {
             // The payload is the address and then the data, 2 + 4 = 6 bytes. The refused read in
             // the next row carries the address alone.
             AppendReadReply(f, ReplyStatus::Ok, 0x0200, Bytes({0x02, 0x00, 0x10, 0xFF}));
         }),
         Bytes({0xA5, 0x44, 0x00, 0x06, 0x00, 0x02, 0x02, 0x00, 0x10, 0xFF, 0x09, 0xCE})},
        {"a read past the end",
         built([](auto& f) { AppendReadReply(f, ReplyStatus::BadAddress, 0x3FFF, {}); }),
         Bytes({0xA5, 0x44, 0x02, 0x02, 0xFF, 0x3F, 0x29, 0xCE})},
    };
    for (const auto& r : readBack) {
        EXPECT_EQ(r.frame, r.bytes) << r.what;
    }
}

// The read-back payloads come apart into what they were built from, and a payload
// of another size is no such request or reply.
TEST(IspProtocol, ReadBackPayloadsParse) {
    // Cuts the header and the CRC off a frame. It serves commands and replies alike because both
    // headers have the same size, and it expects the vector to hold exactly one frame.
    const auto payloadOf = [](const std::vector<std::uint8_t>& frame) {
        return std::vector<std::uint8_t>(frame.begin() + kHeaderSize, frame.end() - kCrcSize);
    };
    std::vector<std::uint8_t> frame;
    // No such range fits a chip's flash, yet it parses: the parser only unpacks, and whether a
    // range is inside is RangeInFlash's question. The differing bytes of the length would show a
    // swapped order.
    AppendRangeCrcCommand(frame, 0xFFFF, 0x12345678);
    EXPECT_EQ(ParseRangeCrcRequest(payloadOf(frame)), (RangeCrcRequest{0xFFFF, 0x12345678}));
    // Cleared before each reuse, since payloadOf would take two frames in one vector for a single
    // long payload.
    frame.clear();
    AppendRangeCrcReply(frame, ReplyStatus::Ok, {0x0102, 0x00010000, 0xBEEF});
    EXPECT_EQ(ParseRangeCrcReply(payloadOf(frame)), (RangeCrcReply{0x0102, 0x00010000, 0xBEEF}));
    frame.clear();
    // The largest read that a reply can answer: its one-byte length allows 255, and the address
    // takes two of them. From 0x3F03, 253 bytes end exactly at 0x4000, the end of a 16 KiB flash.
    AppendReadCommand(frame, 0x3F03, 253);
    EXPECT_EQ(ParseReadRequest(payloadOf(frame)), (ReadRequest{0x3F03, 253}));
    frame.clear();
    AppendReadReply(frame, ReplyStatus::Ok, 0x0A0B, Bytes({7, 8, 9}));
    // The payload stays in a named vector, so read->data can be used further down even if it only
    // refers to these bytes.
    const std::vector<std::uint8_t> readPayload = payloadOf(frame);
    const std::optional<ReadReply> read = ParseReadReply(readPayload);
    // An assertion that ends the test, because the lines after it dereference the optional.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->address, 0x0A0B);
    EXPECT_EQ(std::vector<std::uint8_t>(read->data.begin(), read->data.end()), Bytes({7, 8, 9}));

    // The fixed sizes are 6 for the CRC request, 8 for its reply and 3 for the read request. None
    // is in this list, so those three parsers must refuse each size here. A read reply has no
    // fixed size and is taken from 2 bytes up, where 2 means an address without data.
    for (const std::size_t size : {0, 1, 2, 5, 7, 9}) {
        const std::vector<std::uint8_t> payload(size, 0x11);
        EXPECT_EQ(ParseRangeCrcRequest(payload).has_value(), size == kRangeCrcRequestSize) << size;
        EXPECT_EQ(ParseRangeCrcReply(payload).has_value(), size == kRangeCrcReplySize) << size;
        EXPECT_EQ(ParseReadRequest(payload).has_value(), size == kReadRequestSize) << size;
        EXPECT_EQ(ParseReadReply(payload).has_value(), size >= kReadAddressSize) << size;
    }
}

// The rate change's and the block erase's payloads come apart into what they were built
// from; a payload of another size is none.
TEST(IspProtocol, RateAndBlockPayloadsParse) {
    const auto payloadOf = [](const std::vector<std::uint8_t>& frame) {
        return std::vector<std::uint8_t>(frame.begin() + kHeaderSize, frame.end() - kCrcSize);
    };
    std::vector<std::uint8_t> frame;
    // This is no rate a line would run at. ParseSetRate hands back whatever number the four bytes
    // hold, and SupportsRate and FastestRate judge it separately.
    AppendSetRateCommand(frame, 0x12345678);
    EXPECT_EQ(ParseSetRate(payloadOf(frame)), 0x12345678u);
    frame.clear();
    AppendEraseBlockCommand(frame, 0xFE00);
    EXPECT_EQ(ParseEraseBlock(payloadOf(frame)), 0xFE00);
    EXPECT_EQ(ParseBlockCrcsRequest(Bytes({3, 4})), (BlockCrcsRequest{3, 4}));
    EXPECT_FALSE(ParseBlockCrcsRequest(Bytes({3})));
    // The count follows from the size: one byte of index and two bytes a CRC, so (5 - 1) / 2 = 2.
    // Each CRC has its low byte first, 34 12 being 0x1234.
    const std::optional<BlockCrcsReply> two =
        ParseBlockCrcsReply(Bytes({7, 0x34, 0x12, 0x78, 0x56}));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->first, 7);
    EXPECT_EQ(two->count, 2);
    EXPECT_EQ(two->crcs[0], 0x1234);
    EXPECT_EQ(two->crcs[1], 0x5678);
    EXPECT_EQ(ParseBlockCrcsReply(Bytes({9}))->count, 0);  // a refusal's index alone
    // Refused sizes: nothing at all lacks the index, two bytes leave half a CRC, and eleven would
    // be an index with five CRCs, more than a reply holds.
    EXPECT_FALSE(ParseBlockCrcsReply(Bytes({})));
    EXPECT_FALSE(ParseBlockCrcsReply(Bytes({1, 2})));
    EXPECT_FALSE(ParseBlockCrcsReply(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})));
    std::vector<std::uint8_t> digest;
    AppendDigestCommand(digest, TestKey(), 5, 27);
    // The request is the 16 key bytes, the first block and the count, 18 in all. The two block
    // bytes without a key are no request.
    EXPECT_EQ(ParseDigestRequest(payloadOf(digest)), (DigestRequest{TestKey(), 5, 27}));
    EXPECT_FALSE(ParseDigestRequest(Bytes({5, 27})));
    digest.clear();
    AppendDigestReply(digest, ReplyStatus::Ok, 5, 0x0123456789ABCDEFULL);
    EXPECT_EQ(ParseDigestReply(payloadOf(digest)), (DigestReply{5, 0x0123456789ABCDEFULL}));
    // The index alone is a refusal and parses with an empty digest, which stays distinct from a
    // digest that happens to be zero. Only one or nine bytes make a reply, so eight are refused
    // below.
    EXPECT_EQ(ParseDigestReply(Bytes({32})), (DigestReply{32, std::nullopt}));
    EXPECT_FALSE(ParseDigestReply(Bytes({})));
    EXPECT_FALSE(ParseDigestReply(Bytes({1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_FALSE(ParseSetRate(Bytes({0x00, 0xE1, 0x00})));
    EXPECT_FALSE(ParseEraseBlock(Bytes({0x00, 0x02, 0x00})));

    // A block must start on a multiple of 512 and lie wholly inside. 0x3E00 is the last one in
    // 16384 bytes, as 15872 + 512 = 16384.
    EXPECT_TRUE(BlockInFlash(0x0000, 512, 16384));
    EXPECT_TRUE(BlockInFlash(0x3E00, 512, 16384));
    EXPECT_FALSE(BlockInFlash(0x4000, 512, 16384));  // past the end
    EXPECT_FALSE(BlockInFlash(0x0100, 512, 16384));  // inside a block
    // The result is the highest rate the chip supports that does not exceed the limit: a limit of
    // 20000 gives 19200. Zero means that no supported rate is low enough, so a caller has to check
    // for it before using the result.
    EXPECT_EQ(FastestRate(kCounterChip, 0xFFFFFFFFu), 57600u);
    EXPECT_EQ(FastestRate(kCounterChip, 20000), 19200u);
    EXPECT_EQ(FastestRate(kCounterChip, 1000), 0u);
    // Compared in microseconds because the time is 31.25 ms, and whole milliseconds would lose the
    // fraction.
    EXPECT_EQ(BlockEraseTime(kCounterChip), std::chrono::microseconds(31250));
}

TEST(IspProtocol, RangeInFlashTakesNonEmptyRangesInside) {
    // The cases sit on both sides of each edge: 16383 + 1 just fits in 16384 and 16383 + 2 does
    // not. With 1 + 0xFFFFFFFF a 32-bit sum would come to 0 and look inside, so the check must not
    // rely on that sum. An empty range is refused even at address 0.
    const struct {
        std::uint32_t address;
        std::uint32_t length;
        std::uint32_t capacity;
        bool inside;
    } cases[] = {
        {0, 16384, 16384, true},         {16383, 1, 16384, true},
        {0x2000, 0x200, 16384, true},    {0, 0, 16384, false},
        {16383, 2, 16384, false},        {16384, 1, 16384, false},
        {0, 16385, 16384, false},        {0, 0x10000, 0x10000, true},
        {1, 0xFFFFFFFF, 0x10000, false},  // no wrap of address + length
        {0xFFFF, 1, 0x10000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RangeInFlash(c.address, c.length, c.capacity), c.inside)
            << c.address << "+" << c.length << " of " << c.capacity;
    }
}

// One CRC request covers the whole flash of every chip the table holds.
TEST(IspProtocol, OneCrcRequestCoversAnyChipsFlash) {
    for (const ChipModel& chip : kChipModels) {
        std::vector<std::uint8_t> frame;
        AppendRangeCrcCommand(frame, 0, chip.capacity);
        // The limit is what a chip needs for its longest command, a program command with two
        // address bytes and one block. The CRC request has to fit within the same limit.
        FrameParser parser(FrameKind::Command, chip.blockSize + 2u);
        for (const std::uint8_t b : frame) {
            parser.Push(b);
        }
        const std::optional<Frame> parsed = parser.Next();
        ASSERT_TRUE(parsed.has_value()) << chip.name;
        // The length field has four bytes, so a capacity of 0x10000, which two bytes would turn
        // into 0, still arrives whole.
        EXPECT_EQ(ParseRangeCrcRequest(parsed->payload), (RangeCrcRequest{0, chip.capacity}))
            << chip.name;
        EXPECT_TRUE(RangeInFlash(0, chip.capacity, chip.capacity)) << chip.name;
    }
}

// One stream for the parser and what must come out of it. A frame that has to be dropped is simply
// missing from the commands.
struct ParseCase {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> commands;  // the commands of the frames found, in order
};

// The record's byte order, little-endian: every byte of the capacity and the block
// size lands in its own place, both ways, and the counter's chip reads as its row.
TEST(IspProtocol, IdentityRecordReadsBackWhatWasMade) {
    // The second row gives each byte a different value: 0x89ABCDEF must land as EF CD AB 89 in
    // bytes 3 to 6 and 0xFEDC as DC FE in bytes 7 and 8. The all-zero row shows that zero sizes
    // are carried like others.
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
        // Read from the bytes written out in the table, not from the record just made, so the same
        // mistake in both directions cannot cancel out.
        const IdentityFields read = ReadIdentityRecord(c.bytes);
        EXPECT_EQ(read.identity, c.identity) << c.capacity;
        EXPECT_EQ(read.capacity, c.capacity);
        EXPECT_EQ(read.blockSize, c.blockSize) << c.capacity;
    }
    // Checked at compile time, which also requires both functions and the chip's row to stay
    // constexpr.
    static_assert(ReadIdentityRecord(IdentityOf(kCounterChip)).capacity == kCounterChip.capacity);
}

TEST(IspProtocol, ParserFindsGoodFramesOnly) {
    std::vector<std::uint8_t> good;
    AppendReply(good, 'I', ReplyStatus::Ok, Bytes({1, 2, 3}));
    std::vector<std::uint8_t> other;
    AppendReply(other, 'E', ReplyStatus::Failed, {});
    std::vector<std::uint8_t> damaged = good;
    // Byte 5 is the second payload byte, after the four header bytes, and turns from 0x02 into
    // 0x12. The header and length stay believable, so only the CRC gives the damage away.
    damaged[5] ^= 0x10;
    std::vector<std::uint8_t> tooLong = Bytes({0xA5, 'P', 0x00, 0xFF});  // above maxPayload

    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // In the first row the stray A5 reads as a header A5 6D 4F A5, whose length of 165 is over the
    // limit of 16. That last A5 is already the good frame's start byte, so the hunt must go on
    // right after the false start and not behind the four bytes. Likewise, waiting for the 255
    // bytes that tooLong claims would swallow the good frame.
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
            // Drained until nothing is left after each byte, since one byte can settle a false
            // start and free a frame already buffered behind it.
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

// A host expecting a read reply takes one of the length it asked for, and still
// drops any other reply that claims more than the 9 bytes of the longest one.
TEST(IspProtocol, ReplyParserTakesLongerFramesOfTheBoundCommandOnly) {
    constexpr auto kRead = static_cast<std::uint8_t>(Command::Read);
    const std::vector<std::uint8_t> data(kMaxReadLength, 0x3C);
    std::vector<std::uint8_t> fullRead;
    AppendReadReply(fullRead, ReplyStatus::Ok, 0x0100, data);
    std::vector<std::uint8_t> shortRead;
    // Seven data bytes and the address make 9, exactly the general limit, so this reply passes
    // without a bound too.
    AppendReadReply(shortRead, ReplyStatus::Ok, 0x0100, std::span(data).first(7));
    std::vector<std::uint8_t> longIdentity;
    // Ten bytes, one over the general limit. The bound set for reads must not let it through.
    AppendReply(longIdentity, 'I', ReplyStatus::Ok, std::vector<std::uint8_t>(10, 0x01));
    std::vector<std::uint8_t> longCrc;
    // As long as a read reply with 253 data bytes, but under another letter, so it shows that the
    // bound is tied to the command and not to the size.
    AppendReply(longCrc, 'C', ReplyStatus::Ok, std::vector<std::uint8_t>(ReadReplySize(253)));

    const struct {
        const char* what;
        std::optional<std::size_t> bound;  // SetCommandBound(Read, *bound)
        const std::vector<std::uint8_t>& frame;
        bool taken;
    } cases[] = {
        {"a read reply of the length asked for", ReadReplySize(kMaxReadLength), fullRead, true},
        {"a shorter read reply", ReadReplySize(kMaxReadLength), shortRead, true},
        {"a read reply longer than asked", ReadReplySize(kMaxReadLength - 1), fullRead, false},
        {"a read reply without a bound", std::nullopt, fullRead, false},
        {"a read reply of 9 bytes or fewer without a bound", std::nullopt, shortRead, true},
        {"an identity reply of 10 bytes", ReadReplySize(kMaxReadLength), longIdentity, false},
        {"a CRC reply of a read's length", ReadReplySize(kMaxReadLength), longCrc, false},
    };
    for (const auto& c : cases) {
        // A new parser for each case, so neither a bound nor leftover bytes carry over. The bound
        // has to be set before the bytes go in.
        FrameParser parser(FrameKind::Reply, kIdentitySize);
        if (c.bound) {
            parser.SetCommandBound(kRead, *c.bound);
        }
        for (const std::uint8_t b : c.frame) {
            parser.Push(b);
        }
        EXPECT_EQ(parser.Next().has_value(), c.taken) << c.what;
    }

    // The bound ends when the host clears it.
    FrameParser parser(FrameKind::Reply, kIdentitySize);
    // Set and cleared before any byte arrives. The parser then falls back to the general limit and
    // drops the full read reply that it took above.
    parser.SetCommandBound(kRead, ReadReplySize(kMaxReadLength));
    parser.ClearCommandBound();
    for (const std::uint8_t b : fullRead) {
        parser.Push(b);
    }
    EXPECT_FALSE(parser.Next().has_value());
}

TEST(IspProtocol, CommandParserReadsSixteenBitLengths) {
    std::vector<std::uint8_t> image(512);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Multiplying by 7 modulo 256 runs through all byte values, so neighbours differ and a
        // shifted payload shows. The start byte 0x5A is therefore among the data too, and the
        // parser must not begin a new frame there.
        image[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::vector<std::uint8_t> frame;
    AppendProgramCommand(frame, 0x3E00, image);
    // 514 is two address bytes and a 512-byte block, exactly the limit, which must still be
    // accepted. The length is 0x0202, so a parser that read only its low byte would stop after two
    // bytes.
    FrameParser parser(FrameKind::Command, 514);
    for (const std::uint8_t b : frame) {
        parser.Push(b);
    }
    const auto parsed = parser.Next();
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->command, 'P');
    // Asserted before the comparison below: std::equal gets no end for the payload and would read
    // past a shorter one.
    ASSERT_EQ(parsed->payload.size(), 514u);
    EXPECT_EQ(ReadLe16(parsed->payload), 0x3E00);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), parsed->payload.begin() + 2));
}

TEST(IspChipTable, HoldsTheTargetAndSoundModels) {
    // Counted rather than searched for, so a second row with the same name fails as well as a
    // missing one.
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
    // Rates must match exactly: 4799 and 5000 lie on either side of the supported 4800. Zero has
    // to be refused because FastestRate uses it for "none".
    for (const std::uint32_t baud : {0u, 4799u, 5000u, 115200u}) {
        EXPECT_FALSE(SupportsRate(chip, baud)) << baud;
    }
    // Rows are picked by index here and above, so reordering the table or inserting a row near its
    // start changes which chips these checks look at.
    EXPECT_FALSE(SupportsRate(kChipModels[0], 57600)) << "above the MG82FE104's maximum";
}

}  // namespace
}  // namespace counter::isp
