// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4) of an image, for the record of which image went onto which
// unit. Our own small implementation: the Windows build has no crypto library, and
// a record needs one digest of at most a chip's flash, where speed buys nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace counter {

// A digest fed piece by piece: the same result however the bytes are split.
class Sha256 {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed; the object is spent after it.
    Digest Finish();

  private:
    void Compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;  // bytes waiting in block_
    std::uint64_t totalBytes_ = 0;
};

// The digest of bytes as 64 lower-case hex digits, as sha256sum prints it.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace counter
