// SPDX-License-Identifier: MIT
// The Intel HEX reader. It walks the text in place, one line per LF, and decodes
// each record straight into a 64 KiB work image, so a whole file costs no
// allocation per line. Every check that can fail a line runs before the line
// counts: digits, length, checksum, end address, extended address.
#include "HexImageReader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "FileBytes.h"
#include "HexDigits.h"

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define COUNTER_HEX_SSE2 1
#endif

namespace counter {
namespace {

constexpr std::size_t kWorkSize = 0x10000;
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

}  // namespace

int HexImageReader::Fail(HexErrorKind kind, std::uint32_t line) {
    Release();
    error_.kind = kind;
    error_.line = line;
    return 0;
}

void HexImageReader::Release() {
    std::vector<std::uint8_t>().swap(data_);
    size_ = 0;
    loaded_ = false;
}

int HexImageReader::Parse(const std::filesystem::path& path) {
    Release();
    error_ = {};
    FileBytes file = ReadFileBytes(path, UINT64_MAX);
    if (file.status != FileStatus::Ok) {
        Fail(file.status == FileStatus::CannotOpen ? HexErrorKind::CannotOpen
                                                   : HexErrorKind::ReadFailed,
             0);
        error_.osError = file.osError;
        return 0;
    }
    return ParseBuffer(file.bytes);
}

int HexImageReader::ParseBuffer(std::span<const std::uint8_t> text) {
    loaded_ = false;
    size_ = 0;
    error_ = {};
    // Reuses the storage of an earlier result; the image starts all 0x00.
    data_.assign(kWorkSize, 0);
    std::uint8_t* const work = data_.data();
    std::array<std::uint8_t, 256> scratch;

    const std::uint8_t* cursor = text.data();
    const std::uint8_t* const end = cursor + text.size();
    std::uint32_t line = 0;
    std::uint32_t endAddress = 0;
    while (cursor < end) {
        ++line;
        const auto* lf = static_cast<const std::uint8_t*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const std::uint8_t* lineEnd = lf != nullptr ? lf : end;
        const std::uint8_t* const next = lf != nullptr ? lf + 1 : end;
        if (lf != nullptr && lineEnd > cursor && lineEnd[-1] == '\r') {
            --lineEnd;
        }
        const std::size_t length = static_cast<std::size_t>(lineEnd - cursor);

        if (length == 0 || cursor[0] != ':') {
            return Fail(HexErrorKind::MissingColon, line);
        }
        if (length < kMinLineLength) {
            return Fail(HexErrorKind::LineTooShort, line);
        }
        std::uint8_t bad = 0;
        const std::uint8_t count = Pair(cursor + 1, bad);
        if (bad & kNotHex) {
            return Fail(HexErrorKind::BadHexDigit, line);
        }
        if (length < kMinLineLength + 2u * count) {
            return Fail(HexErrorKind::LineTooShort, line);
        }
        const std::uint8_t addressHigh = Pair(cursor + 3, bad);
        const std::uint8_t addressLow = Pair(cursor + 5, bad);
        const std::uint8_t type = Pair(cursor + 7, bad);
        const std::uint32_t address = (std::uint32_t{addressHigh} << 8) | addressLow;
        const std::uint32_t recordEnd = address + count;

        // Data that fits goes straight into the image: if the record then fails,
        // the whole file fails and the image is dropped anyway.
        std::uint8_t* const dest =
            type == kTypeData && recordEnd <= kMaxImageSize ? work + address : scratch.data();
        std::uint32_t sum = count + addressHigh + addressLow + type;
        DecodeData(cursor + 9, count, dest, sum, bad);
        const std::uint8_t stored = Pair(cursor + 9 + 2u * count, bad);
        if (bad & kNotHex) {
            return Fail(HexErrorKind::BadHexDigit, line);
        }
        if (static_cast<std::uint8_t>(sum + stored) != 0) {
            Fail(HexErrorKind::BadChecksum, line);
            error_.storedChecksum = stored;
            error_.computedChecksum = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
            return 0;
        }

        // Every record that passes its checksum raises the end, whatever its type.
        endAddress = std::max(endAddress, recordEnd);
        if (endAddress > kMaxImageSize) {
            return Fail(HexErrorKind::AddressOverflow, line);
        }
        if (type == kTypeExtendedSegment || type == kTypeExtendedLinear) {
            // A zero base moves nothing; any other would put the data elsewhere.
            if (std::any_of(scratch.begin(), scratch.begin() + count,
                            [](std::uint8_t b) { return b != 0; })) {
                return Fail(HexErrorKind::NonZeroExtendedAddress, line);
            }
        }
        if (type == kTypeEndOfFile) {
            break;
        }
        cursor = next;
    }

    data_.resize(endAddress);
    size_ = endAddress;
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
