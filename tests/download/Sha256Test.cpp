// SPDX-License-Identifier: MIT
// SHA-256 against the FIPS 180-2 example vectors, fed whole and in uneven pieces,
// and at the lengths where the padding needs a block of its own.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Sha256.h"

namespace counter {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Hex(const Sha256::Digest& digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

TEST(Sha256, GivesTheFipsVectorsWholeAndInPieces) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha256Hex(Bytes(c.input)), c.digest) << c.input.size() << " bytes";
        // Pieces of 1, 2, 3, ... bytes cross every place in a block.
        Sha256 pieces;
        std::string_view rest = c.input;
        for (std::size_t n = 1; !rest.empty(); ++n) {
            const std::size_t take = std::min(n, rest.size());
            pieces.Update(Bytes(rest.substr(0, take)));
            rest.remove_prefix(take);
        }
        EXPECT_EQ(Hex(pieces.Finish()), c.digest) << c.input.size() << " bytes in pieces";
    }
}

// 55 bytes leave room for the length in the last block, 56 and 63 do not, 64 fill it.
TEST(Sha256, PadsAtTheBlockEdges) {
    struct Case {
        std::size_t length;
        const char* digest;  // of that many 'a' (sha256sum)
    };
    const Case cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha256Hex(Bytes(std::string(c.length, 'a'))), c.digest) << c.length;
    }
}

}  // namespace
}  // namespace counter
