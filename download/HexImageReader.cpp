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
#include <cstring>
#include <new>

#include "FileBytes.h"
#include "HexDigits.h"

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define COUNTER_HEX_SSE2 1
#endif

// The line check runs once per line of the hot loop; a call there costs a fifth of
// the parse, so it is inlined even where the compiler would not on its own.
#if defined(__GNUC__)
#define COUNTER_HEX_HOT [[gnu::always_inline]] inline
#else
#define COUNTER_HEX_HOT inline
#endif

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
inline std::uint8_t Pair(const std::uint8_t* text, std::uint8_t& bad) {
    const std::uint8_t high = kNibble[text[0]];
    const std::uint8_t low = kNibble[text[1]];
    bad |= high | low;
    return static_cast<std::uint8_t>((high << 4) | low);
}

#if defined(COUNTER_HEX_SSE2)
// Sixteen hex digits to their values; lanes holding no hex digit are set in bad.
inline __m128i Nibbles16(__m128i chars, __m128i& bad) {
    const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
    const __m128i letter =
        _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    // Unsigned x <= max as min(x, max) == x: SSE2 has no unsigned byte compare.
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(isDigit, isLetter), _mm_setzero_si128()));
    return _mm_or_si128(_mm_and_si128(isDigit, digit),
                        _mm_andnot_si128(isDigit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
}

// Eight bytes from the sixteen nibbles, high nibble first, in 16-bit lanes.
inline __m128i Combine8(__m128i nibbles) {
    const __m128i high = _mm_and_si128(nibbles, _mm_set1_epi16(0x00FF));
    const __m128i low = _mm_srli_epi16(nibbles, 8);
    return _mm_or_si128(_mm_slli_epi16(high, 4), low);
}
#endif

// Decodes count data pairs into dest and adds them to sum. Data digits are close to
// random, so the common 16-byte record goes through vector code without branches.
inline void DecodeData(const std::uint8_t* digits, std::uint32_t count, std::uint8_t* dest,
                       std::uint32_t& sum, std::uint8_t& bad) {
#if defined(COUNTER_HEX_SSE2)
    if (count == 16) {
        __m128i invalid = _mm_setzero_si128();
        const __m128i first =
            Nibbles16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits)), invalid);
        const __m128i second =
            Nibbles16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16)), invalid);
        const __m128i bytes = _mm_packus_epi16(Combine8(first), Combine8(second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), bytes);
        const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
        sum += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        if (_mm_movemask_epi8(invalid) != 0) {
            bad |= kNotHex;
        }
        return;
    }
#endif
    for (std::uint32_t i = 0; i < count; ++i, digits += 2) {
        const std::uint8_t value = Pair(digits, bad);
        dest[i] = value;
        sum += value;
    }
}

struct LineCheck {
    HexErrorKind fault = HexErrorKind::None;
    bool endRecord = false;
    std::uint8_t stored = 0;    // for BadChecksum, the record's checksum
    std::uint8_t computed = 0;  // and the one its bytes need
};

// Checks one line (without its line end, or the head of a longer one) and writes a
// data record's bytes into work; endAddress grows with every record that passes.
// Data that fits goes straight into the image: if the record then fails, the whole
// file fails and the image is dropped anyway.
COUNTER_HEX_HOT LineCheck CheckLine(const std::uint8_t* text, std::size_t length,
                                    std::uint8_t* work, std::uint32_t& endAddress) {
    LineCheck check;
    if (length == 0 || text[0] != ':') {
        check.fault = HexErrorKind::MissingColon;
        return check;
    }
    if (length < kMinLineLength) {
        check.fault = HexErrorKind::LineTooShort;
        return check;
    }
    std::uint8_t bad = 0;
    const std::uint8_t count = Pair(text + 1, bad);
    if (bad & kNotHex) {
        check.fault = HexErrorKind::BadHexDigit;
        return check;
    }
    const std::size_t recordLength = kMinLineLength + 2u * count;
    if (length < recordLength) {
        check.fault = HexErrorKind::LineTooShort;
        return check;
    }
    const std::uint8_t addressHigh = Pair(text + 3, bad);
    const std::uint8_t addressLow = Pair(text + 5, bad);
    const std::uint8_t type = Pair(text + 7, bad);
    const std::uint32_t address = (std::uint32_t{addressHigh} << 8) | addressLow;
    const std::uint32_t recordEnd = address + count;

    std::array<std::uint8_t, 256> scratch;
    std::uint8_t* const dest = type == kTypeData && recordEnd <= HexImageReader::kMaxImageSize
                                   ? work + address
                                   : scratch.data();
    std::uint32_t sum = count + addressHigh + addressLow + type;
    DecodeData(text + 9, count, dest, sum, bad);
    const std::uint8_t stored = Pair(text + 9 + 2u * count, bad);
    if (bad & kNotHex) {
        check.fault = HexErrorKind::BadHexDigit;
        return check;
    }
    if (static_cast<std::uint8_t>(sum + stored) != 0) {
        check.fault = HexErrorKind::BadChecksum;
        check.stored = stored;
        check.computed = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
        return check;
    }

    // Every record that passes its checksum raises the end, whatever its type.
    endAddress = std::max(endAddress, recordEnd);
    if (endAddress > HexImageReader::kMaxImageSize) {
        check.fault = HexErrorKind::AddressOverflow;
        return check;
    }
    if (type == kTypeExtendedSegment || type == kTypeExtendedLinear) {
        // A zero base moves nothing; any other would put the data elsewhere.
        if (std::any_of(scratch.begin(), scratch.begin() + count,
                        [](std::uint8_t b) { return b != 0; })) {
            check.fault = HexErrorKind::NonZeroExtendedAddress;
            return check;
        }
    }
    // What follows the checksum is ignored, but a ':' there starts a record that
    // would be lost without a word (two records on a line, or CR-only line ends).
    // Checked last, as it is for the tail of a line longer than its head, so a line
    // fails alike whether it came whole or in pieces.
    if (length > recordLength &&
        std::memchr(text + recordLength, ':', length - recordLength) != nullptr) {
        check.fault = HexErrorKind::SecondRecord;
        return check;
    }
    check.endRecord = type == kTypeEndOfFile;
    return check;
}

}  // namespace

bool LooksLikeIntelHex(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return false;
    }
    const std::uint8_t* const text = bytes.data();
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(text, '\n', bytes.size()));
    std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - text) : bytes.size();
    if (lf != nullptr && length > 0 && text[length - 1] == '\r') {
        --length;
    }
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
    return (bad & kNotHex) == 0 && (sum & 0xFF) == 0 &&
           std::memchr(text + recordLength, ':', length - recordLength) == nullptr;
}

bool HexImageReader::Fail(HexErrorKind kind) {
    Release();
    error_.kind = kind;
    error_.line = line_;
    ended_ = true;
    return false;
}

void HexImageReader::Release() {
    std::vector<std::uint8_t>().swap(data_);
    size_ = 0;
    loaded_ = false;
    sawEndRecord_ = false;
}

int HexImageReader::Parse(const std::filesystem::path& path) {
    InputFile file(path);
    return Parse(file);
}

int HexImageReader::Parse(InputFile& file) {
    Release();
    error_ = {};
    const auto failWith = [&](HexErrorKind kind, int osError) {
        Fail(kind);
        error_.line = 0;
        error_.osError = osError;
        return 0;
    };
    if (file.status() != FileStatus::Ok) {
        return failWith(file.status() == FileStatus::CannotOpen ? HexErrorKind::CannotOpen
                                                                : HexErrorKind::ReadFailed,
                        file.osError());
    }
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(kPieceSize);
    } catch (const std::bad_alloc&) {
        return failWith(HexErrorKind::OutOfMemory, 0);
    }
    Begin();
    for (;;) {
        const std::size_t got = file.Read(buffer);
        if (file.status() != FileStatus::Ok) {
            return failWith(HexErrorKind::ReadFailed, file.osError());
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
    error_ = {};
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
        Fail(HexErrorKind::OutOfMemory);
    }
}

bool HexImageReader::EndLine(LineResult result) {
    if (result == LineResult::EndRecord) {
        sawEndRecord_ = true;
        ended_ = true;
    }
    return !ended_;
}

bool HexImageReader::Feed(std::span<const std::uint8_t> piece) {
    const std::uint8_t* cursor = piece.data();
    const std::uint8_t* const end = cursor + piece.size();
    while (!ended_ && cursor < end) {
        const auto* lf = static_cast<const std::uint8_t*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        if (inTail_) {
            const std::uint8_t* const stop = lf != nullptr ? lf : end;
            // The rest of a line longer than any record: only a hidden record counts.
            if (std::memchr(cursor, ':', static_cast<std::size_t>(stop - cursor)) != nullptr) {
                return Fail(HexErrorKind::SecondRecord);
            }
            if (lf == nullptr) {
                return true;
            }
            cursor = lf + 1;
            inTail_ = false;
            if (endAfterTail_) {
                return EndLine(LineResult::EndRecord);
            }
            continue;
        }
        if (headSize_ == 0) {
            // The common case: whole lines inside the piece, read in place, with the
            // reader's state in locals while they last.
            std::uint8_t* const work = data_.data();
            std::uint32_t endAddress = endAddress_;
            std::uint32_t line = line_;
            LineCheck check;
            while (lf != nullptr) {
                ++line;
                std::size_t length = static_cast<std::size_t>(lf - cursor);
                if (length > 0 && cursor[length - 1] == '\r') {
                    --length;
                }
                check = CheckLine(cursor, length, work, endAddress);
                cursor = lf + 1;
                if (check.fault != HexErrorKind::None || check.endRecord) {
                    break;
                }
                lf = static_cast<const std::uint8_t*>(
                    std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
            }
            endAddress_ = endAddress;
            line_ = line;
            if (check.fault != HexErrorKind::None) {
                Fail(check.fault);
                error_.storedChecksum = check.stored;
                error_.computedChecksum = check.computed;
                return false;
            }
            if (check.endRecord) {
                return EndLine(LineResult::EndRecord);
            }
            if (cursor == end) {
                return true;
            }
            ++line_;
        }
        // A line that goes on past this piece: keep its head until it ends.
        const std::uint8_t* const stop = lf != nullptr ? lf : end;
        const std::size_t take =
            std::min(static_cast<std::size_t>(stop - cursor), kHeadLength - headSize_);
        std::memcpy(head_.data() + headSize_, cursor, take);
        headSize_ += take;
        cursor += take;
        if (cursor == lf) {
            std::size_t length = headSize_;
            if (length > 0 && head_[length - 1] == '\r') {
                --length;
            }
            headSize_ = 0;
            cursor = lf + 1;
            EndLine(ParseLine(head_.data(), length));
        } else if (headSize_ == kHeadLength) {
            headSize_ = 0;
            const LineResult result = ParseLine(head_.data(), kHeadLength);
            if (result != LineResult::Failed) {
                inTail_ = true;
                endAfterTail_ = result == LineResult::EndRecord;
            }
        }
    }
    return !ended_;
}

int HexImageReader::Finish() {
    if (!ended_ && headSize_ != 0) {
        // The last line, without a line end.
        const std::size_t length = headSize_;
        headSize_ = 0;
        EndLine(ParseLine(head_.data(), length));
    }
    if (error_.kind != HexErrorKind::None) {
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

HexImageReader::LineResult HexImageReader::ParseLine(const std::uint8_t* text, std::size_t length) {
    const LineCheck check = CheckLine(text, length, data_.data(), endAddress_);
    if (check.fault != HexErrorKind::None) {
        Fail(check.fault);
        error_.storedChecksum = check.stored;
        error_.computedChecksum = check.computed;
        return LineResult::Failed;
    }
    return check.endRecord ? LineResult::EndRecord : LineResult::Record;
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
