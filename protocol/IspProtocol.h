// SPDX-License-Identifier: MIT
// The bootloader protocol of libUARTISP, shared by both ends of the line: the
// library (host) and the simulated chip's bootloader. Frame layout, commands,
// reply statuses, the CRC and a streaming frame parser. isp/PROTOCOL.md is the
// description for people; this header is what both ends compile.
//
// Host to chip:  5A cmd lenLo lenHi payload[len] crcLo crcHi
// Chip to host:  A5 cmd status len payload[len] crcLo crcHi
// The CRC (CRC-16/CCITT-FALSE) covers every byte between the start byte and the CRC.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "SipHash.h"

namespace counter::isp {

inline constexpr std::uint8_t kWakeByte = 0x55;  // sent twice before a sync: autobaud
inline constexpr std::uint8_t kCommandStart = 0x5A;
inline constexpr std::uint8_t kReplyStart = 0xA5;
// The version this header describes, which chips answer Sync with. Version 1 had
// the five commands of programming alone; version 2 added RangeCrc and Read, version
// 3 SetRate, EraseBlock, BlockCrcs and Digest; a chip of an older version answers a newer
// command with UnknownCommand.
inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::uint8_t kOldestProtocolVersion = 1;
inline constexpr std::uint8_t kReadBackVersion = 2;
inline constexpr std::uint8_t kRateChangeVersion = 3;

// Header bytes before the payload (start byte included) and the CRC after it.
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kCrcSize = 2;
inline constexpr std::size_t kFrameOverhead = kHeaderSize + kCrcSize;

enum class Command : std::uint8_t {
    Sync = 'S',      // wake-up; reply payload: protocol version
    Identify = 'I',  // reply payload: identity record (kIdentitySize bytes)
    Erase = 'E',     // whole chip to 0xFF; reply after the erase
    Program = 'P',   // payload: address (16 bits LE) and data; reply: address, CRC of read-back
    Leave = 'R',     // ends the session, the application runs again
    // From kReadBackVersion on:
    RangeCrc = 'C',  // payload: address (16 LE), length (32 LE); reply: both, the CRC (16 LE)
    Read = 'D',      // payload: address (16 LE), length (8); reply: address, the bytes
    // From kRateChangeVersion on:
    SetRate = 'T',     // payload: rate (32 LE); reply: the rate taken, or the chip's fastest
    EraseBlock = 'B',  // payload: a block's address (16 LE); reply: the address
    BlockCrcs = 'K',   // payload: first block, count (8 bits each); reply: first, the CRCs
    Digest = 'H',      // payload: key (16 bytes), first block, count; reply: first, SipHash
};

enum class ReplyStatus : std::uint8_t {
    Ok = 0,
    Failed = 1,          // the operation failed (erase)
    BadAddress = 2,      // a range outside the flash or of a bad size (program, CRC, read)
    UnknownCommand = 3,  // command byte the bootloader does not know
};

// Identity record: 3 identity bytes, capacity (32 bits LE), block size (16 bits LE).
inline constexpr std::size_t kIdentitySize = 9;
using IdentityRecord = std::array<std::uint8_t, kIdentitySize>;

constexpr IdentityRecord MakeIdentityRecord(std::array<std::uint8_t, 3> identity,
                                            std::uint32_t capacity, std::uint16_t blockSize) {
    return {identity[0],
            identity[1],
            identity[2],
            static_cast<std::uint8_t>(capacity),
            static_cast<std::uint8_t>(capacity >> 8),
            static_cast<std::uint8_t>(capacity >> 16),
            static_cast<std::uint8_t>(capacity >> 24),
            static_cast<std::uint8_t>(blockSize),
            static_cast<std::uint8_t>(blockSize >> 8)};
}

// What an identity record says, read back: the one decoder of the record, for the
// host's checks and messages and for UARTISP_Identify's answer.
struct IdentityFields {
    std::array<std::uint8_t, 3> identity;
    std::uint32_t capacity;
    std::uint16_t blockSize;
};

constexpr IdentityFields ReadIdentityRecord(const IdentityRecord& record) {
    return {{record[0], record[1], record[2]},
            static_cast<std::uint32_t>(record[3]) | static_cast<std::uint32_t>(record[4]) << 8 |
                static_cast<std::uint32_t>(record[5]) << 16 |
                static_cast<std::uint32_t>(record[6]) << 24,
            static_cast<std::uint16_t>(record[7] | record[8] << 8)};
}

namespace detail {
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                       : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
inline constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();
}  // namespace detail

inline constexpr std::uint16_t kCrcInit = 0xFFFF;

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final
// xor); continues from crc, so a frame's parts can be fed one after another.
constexpr std::uint16_t Crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = kCrcInit) {
    for (const std::uint8_t b : bytes) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ detail::kCrcTable[((crc >> 8) ^ b) & 0xFFu]);
    }
    return crc;
}

inline void AppendLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

constexpr std::uint16_t ReadLe16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Appends a host command frame; payload must not exceed 0xFFFF bytes.
inline void AppendCommand(std::vector<std::uint8_t>& out, Command command,
                          std::span<const std::uint8_t> payload) {
    const std::size_t first = out.size();
    out.push_back(kCommandStart);
    out.push_back(static_cast<std::uint8_t>(command));
    AppendLe16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    AppendLe16(out, Crc16(std::span(out).subspan(first + 1)));
}

// A program frame without building the payload first: the image is read in place.
inline void AppendProgramCommand(std::vector<std::uint8_t>& out, std::uint16_t address,
                                 std::span<const std::uint8_t> data) {
    const std::size_t first = out.size();
    out.push_back(kCommandStart);
    out.push_back(static_cast<std::uint8_t>(Command::Program));
    AppendLe16(out, static_cast<std::uint16_t>(data.size() + 2));
    AppendLe16(out, address);
    out.insert(out.end(), data.begin(), data.end());
    AppendLe16(out, Crc16(std::span(out).subspan(first + 1)));
}

// Appends a chip reply frame; payload must not exceed 255 bytes.
inline void AppendReply(std::vector<std::uint8_t>& out, std::uint8_t command, ReplyStatus status,
                        std::span<const std::uint8_t> payload) {
    const std::size_t first = out.size();
    out.push_back(kReplyStart);
    out.push_back(command);
    out.push_back(static_cast<std::uint8_t>(status));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    AppendLe16(out, Crc16(std::span(out).subspan(first + 1)));
}

// The read-back commands. A range is an address and a length: 16 bits of address
// reach every byte of a chip's flash (at most 64 KiB), and the CRC's 32-bit length,
// like the identity record's capacity, holds a whole flash of 65536 bytes, which 16
// bits could not, so one request covers any chip. A read asks for at most what one
// reply can carry: its length byte counts the echoed address too.
inline constexpr std::size_t kRangeCrcRequestSize = 6;
inline constexpr std::size_t kRangeCrcReplySize = 8;
inline constexpr std::size_t kReadRequestSize = 3;
inline constexpr std::size_t kReadAddressSize = 2;
inline constexpr std::size_t kMaxReadLength = 255 - kReadAddressSize;

// The payload of a read reply of `length` bytes, the bound its parser needs.
constexpr std::size_t ReadReplySize(std::size_t length) {
    return kReadAddressSize + length;
}

// True when [address, address + length) is a non-empty range inside a flash of
// `capacity` bytes: the ranges a chip reads back; any other gets status BadAddress.
constexpr bool RangeInFlash(std::uint32_t address, std::uint32_t length, std::uint32_t capacity) {
    return length != 0 && address < capacity && length <= capacity - address;
}

inline void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    AppendLe16(out, static_cast<std::uint16_t>(value));
    AppendLe16(out, static_cast<std::uint16_t>(value >> 16));
}

constexpr std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(ReadLe16(bytes)) |
           static_cast<std::uint32_t>(ReadLe16(bytes.subspan(2))) << 16;
}

struct RangeCrcRequest {
    std::uint16_t address = 0;
    std::uint32_t length = 0;
    bool operator==(const RangeCrcRequest&) const = default;
};

struct RangeCrcReply {
    std::uint16_t address = 0;  // the range asked for, echoed
    std::uint32_t length = 0;
    std::uint16_t crc = 0;  // Crc16 of the flash bytes of the range; 0 with status BadAddress
    bool operator==(const RangeCrcReply&) const = default;
};

struct ReadRequest {
    std::uint16_t address = 0;
    std::uint8_t length = 0;
    bool operator==(const ReadRequest&) const = default;
};

// Points into the payload it was parsed from.
struct ReadReply {
    std::uint16_t address = 0;
    std::span<const std::uint8_t> data;  // empty with status BadAddress
};

inline void AppendRangeCrcCommand(std::vector<std::uint8_t>& out, std::uint16_t address,
                                  std::uint32_t length) {
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, address);
    AppendLe32(payload, length);
    AppendCommand(out, Command::RangeCrc, payload);
}

inline void AppendReadCommand(std::vector<std::uint8_t>& out, std::uint16_t address,
                              std::uint8_t length) {
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, address);
    payload.push_back(length);
    AppendCommand(out, Command::Read, payload);
}

inline void AppendRangeCrcReply(std::vector<std::uint8_t>& out, ReplyStatus status,
                                const RangeCrcReply& reply) {
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, reply.address);
    AppendLe32(payload, reply.length);
    AppendLe16(payload, reply.crc);
    AppendReply(out, static_cast<std::uint8_t>(Command::RangeCrc), status, payload);
}

// data must not exceed kMaxReadLength bytes.
inline void AppendReadReply(std::vector<std::uint8_t>& out, ReplyStatus status,
                            std::uint16_t address, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, address);
    payload.insert(payload.end(), data.begin(), data.end());
    AppendReply(out, static_cast<std::uint8_t>(Command::Read), status, payload);
}

// The parsers take a frame's payload; a payload of another size is no such frame.
constexpr std::optional<RangeCrcRequest> ParseRangeCrcRequest(
    std::span<const std::uint8_t> payload) {
    if (payload.size() != kRangeCrcRequestSize) {
        return std::nullopt;
    }
    return RangeCrcRequest{ReadLe16(payload), ReadLe32(payload.subspan(2))};
}

constexpr std::optional<RangeCrcReply> ParseRangeCrcReply(std::span<const std::uint8_t> payload) {
    if (payload.size() != kRangeCrcReplySize) {
        return std::nullopt;
    }
    return RangeCrcReply{ReadLe16(payload), ReadLe32(payload.subspan(2)),
                         ReadLe16(payload.subspan(6))};
}

constexpr std::optional<ReadRequest> ParseReadRequest(std::span<const std::uint8_t> payload) {
    if (payload.size() != kReadRequestSize) {
        return std::nullopt;
    }
    return ReadRequest{ReadLe16(payload), payload[2]};
}

constexpr std::optional<ReadReply> ParseReadReply(std::span<const std::uint8_t> payload) {
    if (payload.size() < kReadAddressSize) {
        return std::nullopt;
    }
    return ReadReply{ReadLe16(payload), payload.subspan(kReadAddressSize)};
}

// The rate change and the erase of one block. After an Ok reply to SetRate the chip
// listens at the new rate once the reply has left its side of the line; a chip that
// hears no valid frame at the new rate for kRateRevertSilence goes back to the rate it
// had, so a line that cannot carry the new one loses nothing but that time. The
// silence is real time, like the chip's session guard: a host slowed by a busy
// machine is given it whole.
inline constexpr std::size_t kSetRateSize = 4;  // request and reply payload alike
inline constexpr std::size_t kEraseBlockRequestSize = 2;
inline constexpr std::size_t kEraseBlockReplySize = 2;
inline constexpr std::chrono::milliseconds kRateRevertSilence{500};

// The chip ends a session by itself once this long has passed without a byte from the
// host, whatever the session was doing, so a host that died mid-update leaves a
// working display behind; only then does it answer a new wake-up. Real time.
inline constexpr std::chrono::seconds kSessionSilence{5};

inline void AppendSetRateCommand(std::vector<std::uint8_t>& out, std::uint32_t baud) {
    std::vector<std::uint8_t> payload;
    AppendLe32(payload, baud);
    AppendCommand(out, Command::SetRate, payload);
}

// status Ok: `baud` is the rate taken; BadAddress: the fastest rate the chip takes.
inline void AppendSetRateReply(std::vector<std::uint8_t>& out, ReplyStatus status,
                               std::uint32_t baud) {
    std::vector<std::uint8_t> payload;
    AppendLe32(payload, baud);
    AppendReply(out, static_cast<std::uint8_t>(Command::SetRate), status, payload);
}

inline void AppendEraseBlockCommand(std::vector<std::uint8_t>& out, std::uint16_t address) {
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, address);
    AppendCommand(out, Command::EraseBlock, payload);
}

inline void AppendEraseBlockReply(std::vector<std::uint8_t>& out, ReplyStatus status,
                                  std::uint16_t address) {
    std::vector<std::uint8_t> payload;
    AppendLe16(payload, address);
    AppendReply(out, static_cast<std::uint8_t>(Command::EraseBlock), status, payload);
}

// A rate of a SetRate request or reply; a payload of another size is none.
constexpr std::optional<std::uint32_t> ParseSetRate(std::span<const std::uint8_t> payload) {
    if (payload.size() != kSetRateSize) {
        return std::nullopt;
    }
    return ReadLe32(payload);
}

// The address of an EraseBlock request or reply; a payload of another size is none.
constexpr std::optional<std::uint16_t> ParseEraseBlock(std::span<const std::uint8_t> payload) {
    if (payload.size() != kEraseBlockRequestSize) {
        return std::nullopt;
    }
    return ReadLe16(payload);
}

// True when address starts a block of a flash of `capacity` bytes in blocks of
// `blockSize`: the addresses EraseBlock takes; any other gets status BadAddress.
constexpr bool BlockInFlash(std::uint32_t address, std::uint32_t blockSize,
                            std::uint32_t capacity) {
    return blockSize != 0 && address < capacity && address % blockSize == 0;
}

// The CRCs of a few consecutive blocks in one reply: the first block's index (in the
// chip's blocks) echoed and one CRC-16 of each whole block, at most kMaxBlockCrcs so
// the reply keeps the 9-byte bound. It answers "which blocks differ" in a quarter of
// the line time one RangeCrc a block takes.
inline constexpr std::size_t kBlockCrcsRequestSize = 2;
inline constexpr std::size_t kMaxBlockCrcs = 4;
inline constexpr std::size_t kBlockCrcsReplyMax = 1 + 2 * kMaxBlockCrcs;

struct BlockCrcsRequest {
    std::uint8_t first = 0;
    std::uint8_t count = 0;
    bool operator==(const BlockCrcsRequest&) const = default;
};

struct BlockCrcsReply {
    std::uint8_t first = 0;
    std::uint8_t count = 0;  // CRCs in crcs; 0 with status BadAddress
    std::array<std::uint16_t, kMaxBlockCrcs> crcs{};
    bool operator==(const BlockCrcsReply&) const = default;
};

inline void AppendBlockCrcsCommand(std::vector<std::uint8_t>& out, std::uint8_t first,
                                   std::uint8_t count) {
    const std::array<std::uint8_t, kBlockCrcsRequestSize> payload{first, count};
    AppendCommand(out, Command::BlockCrcs, payload);
}

// crcs must not hold more than kMaxBlockCrcs.
inline void AppendBlockCrcsReply(std::vector<std::uint8_t>& out, ReplyStatus status,
                                 std::uint8_t first, std::span<const std::uint16_t> crcs) {
    std::vector<std::uint8_t> payload{first};
    for (const std::uint16_t crc : crcs) {
        AppendLe16(payload, crc);
    }
    AppendReply(out, static_cast<std::uint8_t>(Command::BlockCrcs), status, payload);
}

constexpr std::optional<BlockCrcsRequest> ParseBlockCrcsRequest(
    std::span<const std::uint8_t> payload) {
    if (payload.size() != kBlockCrcsRequestSize) {
        return std::nullopt;
    }
    return BlockCrcsRequest{payload[0], payload[1]};
}

// The first block and 0 to kMaxBlockCrcs CRCs; a payload of another shape is none.
constexpr std::optional<BlockCrcsReply> ParseBlockCrcsReply(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > kBlockCrcsReplyMax || payload.size() % 2 == 0) {
        return std::nullopt;
    }
    BlockCrcsReply reply;
    reply.first = payload[0];
    reply.count = static_cast<std::uint8_t>((payload.size() - 1) / 2);
    for (std::size_t i = 0; i < reply.count; ++i) {
        reply.crcs[i] = ReadLe16(payload.subspan(1 + 2 * i));
    }
    return reply;
}

// A keyed digest of consecutive blocks: the host's key (kDigestKeySize bytes), the
// first block's index and the count of blocks (1 up to every block of the flash); the
// reply echoes the index and carries SipHash24 under the key of the blocks' bytes in
// order (64 bits LE), 9 bytes like BlockCrcs'. A CRC tells which blocks surely differ;
// the digest proves that those whose CRC agrees hold what the host has.
inline constexpr std::size_t kDigestRequestSize = kDigestKeySize + 2;
inline constexpr std::size_t kDigestReplySize = 1 + 8;

struct DigestRequest {
    DigestKey key{};
    std::uint8_t first = 0;
    std::uint8_t count = 0;
    bool operator==(const DigestRequest&) const = default;
};

struct DigestReply {
    std::uint8_t first = 0;
    std::optional<std::uint64_t> digest;  // none with status BadAddress: the index alone
    bool operator==(const DigestReply&) const = default;
};

inline void AppendDigestCommand(std::vector<std::uint8_t>& out, const DigestKey& key,
                                std::uint8_t first, std::uint8_t count) {
    std::vector<std::uint8_t> payload(key.begin(), key.end());
    payload.push_back(first);
    payload.push_back(count);
    AppendCommand(out, Command::Digest, payload);
}

inline void AppendDigestReply(std::vector<std::uint8_t>& out, ReplyStatus status,
                              std::uint8_t first, std::optional<std::uint64_t> digest) {
    std::vector<std::uint8_t> payload{first};
    if (digest) {
        AppendLe32(payload, static_cast<std::uint32_t>(*digest));
        AppendLe32(payload, static_cast<std::uint32_t>(*digest >> 32));
    }
    AppendReply(out, static_cast<std::uint8_t>(Command::Digest), status, payload);
}

constexpr std::optional<DigestRequest> ParseDigestRequest(std::span<const std::uint8_t> payload) {
    if (payload.size() != kDigestRequestSize) {
        return std::nullopt;
    }
    DigestRequest request;
    for (std::size_t i = 0; i < kDigestKeySize; ++i) {
        request.key[i] = payload[i];
    }
    request.first = payload[kDigestKeySize];
    request.count = payload[kDigestKeySize + 1];
    return request;
}

// The index and the digest, or the index alone; a payload of another size is none.
constexpr std::optional<DigestReply> ParseDigestReply(std::span<const std::uint8_t> payload) {
    if (payload.size() == 1) {
        return DigestReply{payload[0], std::nullopt};
    }
    if (payload.size() != kDigestReplySize) {
        return std::nullopt;
    }
    return DigestReply{payload[0], static_cast<std::uint64_t>(ReadLe32(payload.subspan(1))) |
                                       static_cast<std::uint64_t>(ReadLe32(payload.subspan(5)))
                                           << 32};
}

struct Frame {
    std::uint8_t command = 0;
    std::uint8_t status = 0;  // replies only
    std::vector<std::uint8_t> payload;
};

enum class FrameKind { Command, Reply };

// Collects bytes of one direction and hands out the frames that pass their CRC.
// Anything else (line noise, the counter's display stream, a frame hit by a line
// error) is skipped: the parser drops one byte and hunts for the next start byte,
// so a good frame right behind a bad one is still found.
class FrameParser {
  public:
    FrameParser(FrameKind kind, std::size_t maxPayload) : kind_(kind), maxPayload_(maxPayload) {}

    // Frames of `command` may carry up to maxPayload bytes from now on, every other
    // command keeping the bound of the constructor: a host expecting a read reply of
    // the length it asked for takes it without taking longer replies of any other
    // kind. One command at a time; a later call replaces the earlier.
    void SetCommandBound(std::uint8_t command, std::size_t maxPayload) {
        boundCommand_ = command;
        commandBound_ = maxPayload;
    }
    void ClearCommandBound() { boundCommand_.reset(); }

    void Push(std::uint8_t byte) { buffer_.push_back(byte); }

    std::optional<Frame> Next() {
        const std::uint8_t start = kind_ == FrameKind::Command ? kCommandStart : kReplyStart;
        for (;;) {
            std::size_t skip = 0;
            while (skip < buffer_.size() && buffer_[skip] != start) {
                ++skip;
            }
            Drop(skip);
            if (buffer_.size() < kHeaderSize) {
                return std::nullopt;
            }
            const std::size_t length = kind_ == FrameKind::Command
                                           ? std::size_t{ReadLe16(std::span(buffer_).subspan(2))}
                                           : std::size_t{buffer_[3]};
            const std::size_t bound = boundCommand_ == buffer_[1] ? commandBound_ : maxPayload_;
            if (length > bound) {
                Drop(1);
                continue;
            }
            const std::size_t total = kHeaderSize + length + kCrcSize;
            if (buffer_.size() < total) {
                return std::nullopt;
            }
            const auto covered = std::span(buffer_).subspan(1, kHeaderSize - 1 + length);
            if (Crc16(covered) != ReadLe16(std::span(buffer_).subspan(kHeaderSize + length))) {
                Drop(1);
                continue;
            }
            Frame frame;
            frame.command = buffer_[1];
            frame.status = kind_ == FrameKind::Reply ? buffer_[2] : std::uint8_t{0};
            frame.payload.assign(
                buffer_.begin() + kHeaderSize,
                buffer_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + length));
            Drop(total);
            return frame;
        }
    }

    void Clear() { buffer_.clear(); }

  private:
    void Drop(std::size_t count) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    FrameKind kind_;
    std::size_t maxPayload_;
    std::optional<std::uint8_t> boundCommand_;
    std::size_t commandBound_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// Time one byte takes on an 8N1 line (10 bits); baud must not be 0.
constexpr std::chrono::nanoseconds ByteTime(std::uint32_t baud) {
    return std::chrono::nanoseconds(10'000'000'000LL / baud);
}

}  // namespace counter::isp
