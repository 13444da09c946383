// SPDX-License-Identifier: MIT
// Reader of the Intel HEX subset the counter's firmware comes in: data (00) and
// end-of-file (01) records with 16-bit addresses, into one flat image that starts
// at address 0 with gaps of 0x00 and holds at most 65,535 bytes. Strict: a line
// that is not a whole record fails the file, and the failure names its line. The
// text goes through in pieces, so memory follows the image, not the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "LoadError.h"

namespace counter {

// The faults of a line; faults of the file (reading it, memory) are the load's kinds.
enum class HexErrorKind {
    None,
    MissingColon,            // a line (also an empty one) does not begin with ':'
    LineTooShort,            // shorter than 11 characters or than its byte count needs
    BadHexDigit,             // a character of the record is not a hexadecimal digit
    BadChecksum,             // the record's bytes do not sum to 0 modulo 256
    AddressOverflow,         // a record ends above address 0xFFFF
    NonZeroExtendedAddress,  // an 02 or 04 record would move the following data
    SecondRecord,            // a ':' after a record's checksum: a record the line hides
};

// The line that failed the last parse. line is 1-based; storedChecksum is the
// record's last byte and computedChecksum the byte that would make the record sum to
// 0, both set only for BadChecksum.
struct HexError {
    HexErrorKind kind = HexErrorKind::None;
    std::uint32_t line = 0;
    std::uint8_t storedChecksum = 0;
    std::uint8_t computedChecksum = 0;
};

class InputFile;

// Whether bytes are Intel HEX text: their first line (up to LF, without a CR before
// it) is one whole record, ':' and hex pairs as long as its byte count asks, with a
// correct checksum and no second record after it. Checks form only: a record the
// reader would refuse for its address still counts. A raw file for which this holds
// is most likely a HEX file under another extension (SDCC writes .ihx).
bool LooksLikeIntelHex(std::span<const std::uint8_t> bytes);

class HexImageReader {
  public:
    // The largest image: a record whose last byte would lie at 0xFFFF fails.
    static constexpr std::uint32_t kMaxImageSize = 0xFFFF;

    HexImageReader() = default;
    ~HexImageReader() = default;
    HexImageReader(const HexImageReader&) = delete;
    HexImageReader& operator=(const HexImageReader&) = delete;

    // Reads the file piece by piece, up to its first bad line or its end-of-file
    // record, and parses it as ParseBuffer does. 1 when the file is accepted, else 0
    // with Status() telling why; an earlier result is dropped first.
    int Parse(InputFile& file);

    // Same rules over HEX text already in memory (one or more lines ending in LF,
    // optionally CR LF; the last needs no LF).
    int ParseBuffer(std::span<const std::uint8_t> text);

    // The same in pieces: Begin, then Feed each piece of the text in order until it
    // answers false (a line failed, or the end-of-file record was read), then Finish,
    // which answers as ParseBuffer does. A piece may end anywhere, inside a line too.
    void Begin();
    bool Feed(std::span<const std::uint8_t> piece);
    int Finish();

    // Whether the accepted text ended with its end-of-file record; a file without
    // one is accepted too, but may have been cut short.
    bool SawEndRecord() const { return sawEndRecord_; }

    std::uint32_t GetSize() const { return size_; }

    // Copies min(maxLength, GetSize()) bytes of the image to dest and returns that
    // count; copies nothing and returns 0 unless the last parse succeeded.
    std::uint32_t CopyTo(std::uint8_t* dest, std::uint32_t maxLength) const;

    // Drops the image; GetSize() is 0 and CopyTo copies nothing afterwards.
    void Release();

    // Why the last parse failed: None after a success; HexLine when a line failed
    // (Error() names it); else the file's fault, with the errno value behind it in
    // OsError(): OutOfMemory, or from Parse the file's own (CannotOpen, ReadFailed,
    // NotAFile).
    LoadError Status() const { return status_; }
    const HexError& Error() const { return error_; }
    int OsError() const { return osError_; }

  private:
    // The longest head of a line the reader needs: a record of 255 data bytes is 521
    // characters, and one more tells a longer line from a CR before its LF.
    static constexpr std::size_t kHeadLength = 522;

    enum class LineResult { Record, EndRecord, Failed };

    // Ends the parse with a fault and drops the image.
    void Fail(LoadError status, int osError = 0);
    void FailLine(HexErrorKind kind, std::uint8_t stored = 0, std::uint8_t computed = 0);
    // One line without its line end, or the first kHeadLength bytes of a longer one.
    LineResult ParseLine(const std::uint8_t* text, std::size_t length);
    // Ends a line: the end-of-file record ends the parse.
    void EndLine(LineResult result);
    // The rest of a line longer than its head, up to stop: only a hidden record counts.
    const std::uint8_t* SkipTail(const std::uint8_t* cursor, const std::uint8_t* stop,
                                 bool lineEnds);
    // Keeps the part of a line that a piece cut, up to stop, and parses it once it ends.
    const std::uint8_t* KeepHead(const std::uint8_t* cursor, const std::uint8_t* stop,
                                 bool lineEnds);

    bool loaded_ = false;
    bool ended_ = false;  // failed or read the end-of-file record
    bool sawEndRecord_ = false;
    bool inTail_ = false;        // skipping the rest of a line longer than its head
    bool endAfterTail_ = false;  // that line holds the end-of-file record
    std::uint32_t size_ = 0;
    std::uint32_t line_ = 0;
    std::uint32_t endAddress_ = 0;
    std::vector<std::uint8_t> data_;
    std::size_t headSize_ = 0;  // bytes of a line cut by the end of a piece
    std::array<std::uint8_t, kHeadLength> head_{};
    LoadError status_ = LoadError::None;
    HexError error_;
    int osError_ = 0;
};

}  // namespace counter
