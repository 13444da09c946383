// SPDX-License-Identifier: MIT
// The warnings of a load; see LoadWarnings.h.
#include "LoadWarnings.h"

#include "HexImageReader.h"
#include "LoadMessages.h"
#include "LoadTexts.h"
#include "Unicode.h"

namespace counter::cli {

std::string LoadReportLine(const LoadOutcome& outcome, const std::filesystem::path& path) {
    // counterctl reports loads in English whatever its language: the sentences name
    // the file's faults in the words of the system's own reasons.
    return ToUtf8(LoadReport(outcome, PathForDisplay(path), Language::English));
}

std::vector<std::string> LoadWarnings(const LoadOutcome& outcome, const FirmwareImage& image,
                                      const std::filesystem::path& path) {
    std::vector<std::string> warnings;
    if (outcome.droppedBytes > 0) {
        warnings.push_back("image cut to " + std::to_string(image.length) + " bytes, " +
                           std::to_string(outcome.droppedBytes) + " bytes dropped");
    }
    if (outcome.noEndRecord) {
        warnings.push_back(ToUtf8(TextOf(LoadText::NoEndRecord, Language::English)));
    }
    // Only a ".hex" name selects the HEX reader, so SDCC's .ihx loads as its text.
    const auto name = PathToUtf16(path);
    if (name && !IsHexFilePath(*name) && LooksLikeIntelHex(image.bytes)) {
        warnings.push_back("this looks like Intel HEX text; rename it to .hex");
    }
    return warnings;
}

}  // namespace counter::cli
