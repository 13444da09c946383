// SPDX-License-Identifier: MIT
// What counterctl says of a load, its report and its warnings; see LoadWarnings.h.
#include "LoadWarnings.h"

#include "HexImageReader.h"
#include "LoadMessages.h"
#include "LoadTexts.h"
#include "Unicode.h"

namespace counter::cli {

std::string LoadReportLine(const LoadOutcome& outcome, const std::filesystem::path& path) {
    // In English whatever the terminal's language: the Chinese load texts are the
    // page's, and the system's reasons that follow a fault come in English.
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
    // A raw name loads HEX text as its characters.
    const auto name = PathToUtf16(path);
    if (name && !IsHexFilePath(*name) && LooksLikeIntelHex(image.bytes)) {
        warnings.push_back(ToUtf8(TextOf(LoadText::HexTextInRawFile, Language::English)));
    }
    return warnings;
}

}  // namespace counter::cli
