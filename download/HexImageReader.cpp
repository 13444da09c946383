// SPDX-License-Identifier: MIT
// The Intel HEX reader. It walks each piece of text in place, one line per LF, and
// decodes each record straight into a 64 KiB work image, so a whole file costs no
// allocation per line; only a line cut by the end of a piece is copied, and of a
// line longer than any record only its head. Every check that can fail a line runs
// before the line counts: length, digits, checksum, end address, extended address,
// a second record.
#include "HexImageReader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "FileBytes.h"
#include "HexDigits.h"

namespace counter {
namespace {

constexpr std::size_t kWorkSize = 0x10000;
// Pieces of a file read at a time.
constexpr std::size_t kPieceSize = 64 * 1024;
// Colon, byte count, two address bytes, type and checksum: ":NNAAAATTCC".
constexpr std::size_t kMinLineLength = 11;
constexpr std::uint8_t kTypeData = 0x00;
constexpr std::uint8_t kTypeEndOfFile = 0x01;
constexpr std::uint8_t kTypeExtendedSegment = 0x02;
constexpr std::uint8_t kTypeExtendedLinear = 0x04;

using hex::kNibble;
using hex::kNotHex;

// Decodes the pair at text; bad collects kNotHex from either digit.
std::uint8_t Pair(const std::uint8_t* text, std::uint8_t& bad) {
    const std::uint8_t high = kNibble[text[0]];
    const std::uint8_t low = kNibble[text[1]];
    bad |= high | low;
    return static_cast<std::uint8_t>((high << 4) | low);
}

// The length of a line without the CR of a CR LF end.
std::size_t WithoutCr(const std::uint8_t* text, std::size_t length) {
    return length > 0 && text[length - 1] == '\r' ? length - 1 : length;
}

// A first ':' in text[from, length): a record the line hides.
bool HidesRecord(const std::uint8_t* text, std::size_t from, std::size_t length) {
    return length > from && std::memchr(text + from, ':', length - from) != nullptr;
}

struct LineCheck {
    HexErrorKind fault = HexErrorKind::None;
    bool endRecord = false;
    std::uint8_t stored = 0;    // for BadChecksum, the record's checksum
    std::uint8_t computed = 0;  // and the one its bytes need
};

LineCheck Fault(HexErrorKind kind) {
    LineCheck check;
    check.fault = kind;
    return check;
}

// The checks of a record whose checksum holds: where it ends, what an extended
// address record would move, and a record hidden after it. data is the record's
// payload (count bytes).
LineCheck CheckPlace(const std::uint8_t* text, std::size_t length, std::size_t recordLength,
                     std::uint8_t type, const std::uint8_t* data, std::uint8_t count,
                     std::uint32_t recordEnd, std::uint32_t& endAddress) {
    // Every record that passes its checksum raises the end, whatever its type.
    endAddress = std::max(endAddress, recordEnd);
    if (endAddress > HexImageReader::kMaxImageSize) {
        return Fault(HexErrorKind::AddressOverflow);
    }
    // A zero base moves nothing; any other would put the data elsewhere.
    if ((type == kTypeExtendedSegment || type == kTypeExtendedLinear) &&
        std::any_of(data, data + count, [](std::uint8_t b) { return b != 0; })) {
        return Fault(HexErrorKind::NonZeroExtendedAddress);
    }
    // What follows the checksum is ignored, but a ':' there starts a record that
    // would be lost without a word (two records on a line, or CR-only line ends).
    // Checked last, as it is for the tail of a line longer than its head, so a line
    // fails alike whether it came whole or in pieces.
    if (HidesRecord(text, recordLength, length)) {
        return Fault(HexErrorKind::SecondRecord);
    }
    LineCheck check;
    check.endRecord = type == kTypeEndOfFile;
    return check;
}

// Checks one line (without its line end, or the head of a longer one) and writes a
// data record's bytes into work; endAddress grows with every record that passes.
// Data that fits goes straight into the image: if the record then fails, the whole
// file fails and the image is dropped anyway.
LineCheck CheckLine(const std::uint8_t* text, std::size_t length, std::uint8_t* work,
                    std::uint32_t& endAddress) {
    if (length == 0 || text[0] != ':') {
        return Fault(HexErrorKind::MissingColon);
    }
    if (length < kMinLineLength) {
        return Fault(HexErrorKind::LineTooShort);
    }
    std::uint8_t bad = 0;
    const std::uint8_t count = Pair(text + 1, bad);
    if (bad & kNotHex) {
        return Fault(HexErrorKind::BadHexDigit);
    }
    const std::size_t recordLength = kMinLineLength + 2u * count;
    if (length < recordLength) {
        return Fault(HexErrorKind::LineTooShort);
    }
    const std::uint8_t addressHigh = Pair(text + 3, bad);
    const std::uint8_t addressLow = Pair(text + 5, bad);
    const std::uint8_t type = Pair(text + 7, bad);
    const std::uint32_t address = (std::uint32_t{addressHigh} << 8) | addressLow;
    const std::uint32_t recordEnd = address + count;

    std::array<std::uint8_t, 256> scratch;
    std::uint8_t* const data = type == kTypeData && recordEnd <= HexImageReader::kMaxImageSize
                                   ? work + address
                                   : scratch.data();
    std::uint32_t sum = count + addressHigh + addressLow + type;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t value = Pair(text + 9 + 2u * i, bad);
        if (bad & kNotHex) {
            return Fault(HexErrorKind::BadHexDigit);
        }
        data[i] = value;
        sum += value;
    }
    const std::uint8_t stored = Pair(text + 9 + 2u * count, bad);
    if (bad & kNotHex) {
        return Fault(HexErrorKind::BadHexDigit);
    }
    if (static_cast<std::uint8_t>(sum + stored) != 0) {
        LineCheck check = Fault(HexErrorKind::BadChecksum);
        check.stored = stored;
        check.computed = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
        return check;
    }
    return CheckPlace(text, length, recordLength, type, data, count, recordEnd, endAddress);
}

}  // namespace

bool LooksLikeIntelHex(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return false;
    }
    const std::uint8_t* const text = bytes.data();
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(text, '\n', bytes.size()));
    const std::size_t length =
        lf != nullptr ? WithoutCr(text, static_cast<std::size_t>(lf - text)) : bytes.size();
    if (length < kMinLineLength || text[0] != ':') {
        return false;
    }
    std::uint8_t bad = 0;
    const std::uint8_t count = Pair(text + 1, bad);
    const std::size_t recordLength = kMinLineLength + 2u * count;
    if ((bad & kNotHex) != 0 || length < recordLength) {
        return false;
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < recordLength; i += 2) {
        sum += Pair(text + i, bad);
    }
    return (bad & kNotHex) == 0 && (sum & 0xFF) == 0 && !HidesRecord(text, recordLength, length);
}

void HexImageReader::Fail(LoadError status, int osError) {
    Release();
    status_ = status;
    osError_ = osError;
    ended_ = true;
}

void HexImageReader::FailLine(HexErrorKind kind, std::uint8_t stored, std::uint8_t computed) {
    Fail(LoadError::HexLine);
    error_ = {kind, line_, stored, computed};
}

void HexImageReader::Release() {
    std::vector<std::uint8_t>().swap(data_);
    size_ = 0;
    loaded_ = false;
    sawEndRecord_ = false;
}

int HexImageReader::Parse(InputFile& file) {
    Release();
    status_ = LoadError::None;
    error_ = {};
    osError_ = 0;
    if (file.status() != LoadError::None) {
        Fail(file.status(), file.osError());
        return 0;
    }
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(kPieceSize);
    } catch (const std::bad_alloc&) {
        Fail(LoadError::OutOfMemory, ENOMEM);
        return 0;
    }
    Begin();
    for (;;) {
        const std::size_t got = file.Read(buffer);
        if (file.status() != LoadError::None) {
            Fail(file.status(), file.osError());
            return 0;
        }
        if (got == 0 || !Feed(std::span(buffer).first(got))) {
            break;
        }
    }
    return Finish();
}

int HexImageReader::ParseBuffer(std::span<const std::uint8_t> text) {
    Begin();
    Feed(text);
    return Finish();
}

void HexImageReader::Begin() {
    loaded_ = false;
    size_ = 0;
    status_ = LoadError::None;
    error_ = {};
    osError_ = 0;
    ended_ = false;
    sawEndRecord_ = false;
    inTail_ = false;
    endAfterTail_ = false;
    line_ = 0;
    endAddress_ = 0;
    headSize_ = 0;
    try {
        // Reuses the storage of an earlier result; the image starts all 0x00.
        data_.assign(kWorkSize, 0);
    } catch (const std::bad_alloc&) {
        Fail(LoadError::OutOfMemory, ENOMEM);
    }
}

HexImageReader::LineResult HexImageReader::ParseLine(const std::uint8_t* text, std::size_t length) {
    const LineCheck check = CheckLine(text, length, data_.data(), endAddress_);
    if (check.fault != HexErrorKind::None) {
        FailLine(check.fault, check.stored, check.computed);
        return LineResult::Failed;
    }
    return check.endRecord ? LineResult::EndRecord : LineResult::Record;
}

void HexImageReader::EndLine(LineResult result) {
    if (result == LineResult::EndRecord) {
        sawEndRecord_ = true;
        ended_ = true;
    }
}

bool HexImageReader::Feed(std::span<const std::uint8_t> piece) {
    const std::uint8_t* cursor = piece.data();
    const std::uint8_t* const end = cursor + piece.size();
    while (!ended_ && cursor < end) {
        const auto* lf = static_cast<const std::uint8_t*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const bool lineEnds = lf != nullptr;
        const std::uint8_t* const stop = lineEnds ? lf : end;
        if (inTail_) {
            cursor = SkipTail(cursor, stop, lineEnds);
        } else if (headSize_ == 0 && lineEnds) {
            // The common case: a whole line inside the piece, read in place.
            ++line_;
            EndLine(ParseLine(cursor, WithoutCr(cursor, static_cast<std::size_t>(lf - cursor))));
            cursor = lf + 1;
        } else {
            cursor = KeepHead(cursor, stop, lineEnds);
        }
    }
    return !ended_;
}

const std::uint8_t* HexImageReader::SkipTail(const std::uint8_t* cursor, const std::uint8_t* stop,
                                             bool lineEnds) {
    if (HidesRecord(cursor, 0, static_cast<std::size_t>(stop - cursor))) {
        FailLine(HexErrorKind::SecondRecord);
        return stop;
    }
    if (!lineEnds) {
        return stop;
    }
    inTail_ = false;
    if (endAfterTail_) {
        EndLine(LineResult::EndRecord);
    }
    return stop + 1;
}

const std::uint8_t* HexImageReader::KeepHead(const std::uint8_t* cursor, const std::uint8_t* stop,
                                             bool lineEnds) {
    if (headSize_ == 0) {
        ++line_;  // a line starts that this piece does not hold whole
    }
    const std::size_t take =
        std::min(static_cast<std::size_t>(stop - cursor), kHeadLength - headSize_);
    std::memcpy(head_.data() + headSize_, cursor, take);
    headSize_ += take;
    cursor += take;
    if (lineEnds && cursor == stop) {
        const std::size_t length = WithoutCr(head_.data(), headSize_);
        headSize_ = 0;
        EndLine(ParseLine(head_.data(), length));
        return stop + 1;
    }
    if (headSize_ == kHeadLength) {
        // A line longer than any record: the head decides, the tail may only hide one.
        headSize_ = 0;
        const LineResult result = ParseLine(head_.data(), kHeadLength);
        if (result != LineResult::Failed) {
            inTail_ = true;
            endAfterTail_ = result == LineResult::EndRecord;
        }
    }
    return cursor;
}

int HexImageReader::Finish() {
    if (!ended_ && headSize_ != 0) {
        // The last line, without a line end.
        const std::size_t length = headSize_;
        headSize_ = 0;
        EndLine(ParseLine(head_.data(), length));
    }
    if (status_ != LoadError::None) {
        return 0;
    }
    if (inTail_ && endAfterTail_) {
        // The end-of-file record's line ran to the end of the text.
        sawEndRecord_ = true;
    }
    inTail_ = false;
    data_.resize(endAddress_);
    size_ = endAddress_;
    loaded_ = true;
    return 1;
}

std::uint32_t HexImageReader::CopyTo(std::uint8_t* dest, std::uint32_t maxLength) const {
    if (!loaded_ || dest == nullptr) {
        return 0;
    }
    const std::uint32_t count = std::min(maxLength, size_);
    if (count != 0) {
        std::memcpy(dest, data_.data(), count);
    }
    return count;
}

}  // namespace counter
