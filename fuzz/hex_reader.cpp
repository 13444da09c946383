// SPDX-License-Identifier: MIT
// libFuzzer target of the Intel HEX reader: any bytes must give either a clean
// failure with no image or an image of at most 65,535 bytes that CopyTo hands out
// in full or in part as asked; the same bytes fed in pieces must give the same
// answer, the same fault on the same line and the same image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "HexImageReader.h"

namespace {

std::vector<std::uint8_t> Image(const counter::HexImageReader& reader) {
    std::vector<std::uint8_t> image(reader.GetSize());
    reader.CopyTo(image.data(), reader.GetSize());
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> text(data, size);
    (void)counter::LooksLikeIntelHex(text);
    counter::HexImageReader reader;
    const int result = reader.ParseBuffer(text);
    const std::uint32_t imageSize = reader.GetSize();

    // Pieces of a size the first byte picks, so cuts fall inside lines and heads.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64 * 17;
    counter::HexImageReader pieces;
    pieces.Begin();
    for (std::size_t at = 0; at < size; at += piece) {
        if (!pieces.Feed(text.subspan(at, piece < size - at ? piece : size - at))) {
            break;
        }
    }
    if (pieces.Finish() != result || pieces.Status() != reader.Status() ||
        pieces.Error().kind != reader.Error().kind || pieces.Error().line != reader.Error().line ||
        pieces.SawEndRecord() != reader.SawEndRecord() || Image(pieces) != Image(reader)) {
        std::abort();
    }

    if (result != 1) {
        const bool lineFault = reader.Status() == counter::LoadError::HexLine;
        if (result != 0 || imageSize != 0 || reader.Status() == counter::LoadError::None ||
            lineFault != (reader.Error().kind != counter::HexErrorKind::None)) {
            std::abort();
        }
        return 0;
    }
    if (imageSize > counter::HexImageReader::kMaxImageSize) {
        std::abort();
    }
    // The last input byte picks a maximum below, at or above the size.
    const std::uint32_t maxLength =
        size == 0 ? imageSize : static_cast<std::uint32_t>(data[size - 1]) * 257u;
    std::vector<std::uint8_t> dest(maxLength);
    const std::uint32_t copied = reader.CopyTo(dest.data(), maxLength);
    if (copied != (maxLength < imageSize ? maxLength : imageSize)) {
        std::abort();
    }
    return 0;
}
