// SPDX-License-Identifier: MIT
// Reader of the Intel HEX subset the counter's firmware comes in: data (00) and
// end-of-file (01) records with 16-bit addresses, into one flat image that starts
// at address 0 with gaps of 0x00 and holds at most 65,535 bytes. Strict: a line
// that is not a whole record fails the file, and the failure names its line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace counter {

enum class HexErrorKind {
    None,
    CannotOpen,              // the file could not be opened
    ReadFailed,              // the file opened but reading it failed (e.g. a folder)
    MissingColon,            // a line (also an empty one) does not begin with ':'
    LineTooShort,            // shorter than 11 characters or than its byte count needs
    BadHexDigit,             // a character of the record is not a hexadecimal digit
    BadChecksum,             // the record's bytes do not sum to 0 modulo 256
    AddressOverflow,         // a record ends above address 0xFFFF
    NonZeroExtendedAddress,  // an 02 or 04 record would move the following data
};

// Why the last parse failed. line is 1-based (0 when no line was read);
// storedChecksum is the record's last byte and computedChecksum the byte that
// would make the record sum to 0, both set only for BadChecksum. osError is the
// errno value behind CannotOpen or ReadFailed.
struct HexError {
    HexErrorKind kind = HexErrorKind::None;
    std::uint32_t line = 0;
    std::uint8_t storedChecksum = 0;
    std::uint8_t computedChecksum = 0;
    int osError = 0;
};

class HexImageReader {
  public:
    // The largest image: a record whose last byte would lie at 0xFFFF fails.
    static constexpr std::uint32_t kMaxImageSize = 0xFFFF;

    HexImageReader() = default;
    virtual ~HexImageReader() { Release(); }
    HexImageReader(const HexImageReader&) = delete;
    HexImageReader& operator=(const HexImageReader&) = delete;

    // Reads the whole file at once and parses it as ParseBuffer does. 1 when the file
    // is accepted, else 0 with Error() telling why; an earlier result is dropped first.
    int Parse(const std::filesystem::path& path);

    // Same rules over HEX text already in memory (one or more lines ending in LF,
    // optionally CR LF; the last needs no LF).
    int ParseBuffer(std::span<const std::uint8_t> text);

    std::uint32_t GetSize() const { return size_; }

    // Copies min(maxLength, GetSize()) bytes of the image to dest and returns that
    // count; copies nothing and returns 0 unless the last parse succeeded.
    std::uint32_t CopyTo(std::uint8_t* dest, std::uint32_t maxLength) const;

    // Drops the image; GetSize() is 0 and CopyTo copies nothing afterwards.
    void Release();

    const HexError& Error() const { return error_; }

  private:
    int Fail(HexErrorKind kind, std::uint32_t line);

    bool loaded_ = false;
    std::uint32_t size_ = 0;
    std::vector<std::uint8_t> data_;
    HexError error_;
};

}  // namespace counter
