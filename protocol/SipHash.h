// SPDX-License-Identifier: MIT
// SipHash-2-4 (Aumasson and Bernstein, 2012): a 64-bit digest under a 128-bit key.
// The bootloader's Digest command answers it over flash blocks, so the host can
// prove that the chip holds what it means to write: a CRC-16 is made to catch line
// errors, and four bytes chosen by hand keep any block's CRC; no change made
// without the key (which the host draws afresh for every session) keeps the digest
// but by a chance of 1 in 2^64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace counter::isp {

inline constexpr std::size_t kDigestKeySize = 16;
using DigestKey = std::array<std::uint8_t, kDigestKeySize>;

namespace detail {

constexpr std::uint64_t Rotl64(std::uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

constexpr std::uint64_t ReadLe64(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    constexpr void Round() {
        v0 += v1;
        v1 = Rotl64(v1, 13);
        v1 ^= v0;
        v0 = Rotl64(v0, 32);
        v2 += v3;
        v3 = Rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl64(v1, 17);
        v1 ^= v2;
        v2 = Rotl64(v2, 32);
    }

    constexpr void Absorb(std::uint64_t word) {
        v3 ^= word;
        Round();
        Round();
        v0 ^= word;
    }
};

}  // namespace detail

constexpr std::uint64_t SipHash24(const DigestKey& key, std::span<const std::uint8_t> bytes) {
    const std::uint64_t k0 = detail::ReadLe64(key);
    const std::uint64_t k1 = detail::ReadLe64(std::span(key).subspan(8));
    detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                       k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = bytes.size() - bytes.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        s.Absorb(detail::ReadLe64(bytes.subspan(at, 8)));
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFFu) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) {
        last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    }
    s.Absorb(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) {
        s.Round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace counter::isp
