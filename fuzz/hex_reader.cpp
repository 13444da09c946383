// SPDX-License-Identifier: MIT
// libFuzzer target of the Intel HEX reader: any bytes must give either a clean
// failure with no image or an image of at most 65,535 bytes that CopyTo hands out
// in full or in part as asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "HexImageReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    counter::HexImageReader reader;
    const int result = reader.ParseBuffer(std::span<const std::uint8_t>(data, size));
    const std::uint32_t imageSize = reader.GetSize();
    if (result != 1) {
        if (result != 0 || imageSize != 0 || reader.Error().kind == counter::HexErrorKind::None) {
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
