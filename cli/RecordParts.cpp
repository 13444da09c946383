// SPDX-License-Identifier: MIT
// The parts of a record that every front end fills alike; see RecordParts.h.
#include "RecordParts.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "Commands.h"
#include "HexDigits.h"
#include "ImageSummary.h"
#include "Platform.h"
#include "Sha256.h"
#include "UARTISP.h"

namespace counter::cli {
namespace {

// The image's path from the root, so a record tells which file it was whatever the
// working folder. Its folder is resolved as the system resolves it (a ".." behind a
// link goes where the link leads, which a lexical clean-up gets wrong); the file keeps
// the name it was given, so a link such as current.hex stays the name the line chose.
std::optional<std::string> AbsolutePath(const std::string& path) {
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), failed);
    if (failed) {
        return std::nullopt;
    }
    const std::filesystem::path folder =
        std::filesystem::weakly_canonical(absolute.parent_path(), failed);
    if (!failed) {
        absolute = folder / absolute.filename();
    }
    const std::u8string text = absolute.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string FailureWhere(const IspUpdateDetail& detail) {
    std::string where = std::string("failed while ") + PhaseName(detail.phase);
    if (detail.failedAddress != UARTISP_NO_ADDRESS) {
        where += ", at the block at " + hex::Prefixed(detail.failedAddress, 4);
    }
    return where;
}

ChipRecord ChipRecordOf(const IspIdentity& identity) {
    // The library ends the name with a NUL; a table that filled it whole is cut there.
    const std::size_t length = std::find(std::begin(identity.name), std::end(identity.name), '\0') -
                               std::begin(identity.name);
    return ChipRecord{
        std::string(identity.name, length), identity.capacity,        identity.blockSize,
        hex::Spaced(identity.identity),     identity.protocolVersion, identity.maxBaud};
}

ImageRecord ImageRecordOf(const std::string& path, std::span<const std::uint8_t> bytes) {
    return {path, static_cast<std::uint32_t>(bytes.size()), ImageChecksum(bytes), Sha256Hex(bytes),
            AbsolutePath(path)};
}

int ExitStatusOf(std::uint8_t outcome) {
    switch (outcome) {
        case UARTISP_OK:
            return kExitOk;
        case UARTISP_ERR_BRIDGE_LINK:
        case UARTISP_ERR_BRIDGE_MODE:
            return kExitLink;
        case UARTISP_ERR_NO_TARGET:
        case UARTISP_ERR_READ_INFO:
        case UARTISP_ERR_MODEL:
        case UARTISP_ERR_BAUD:
            return kExitTarget;
        case UARTISP_ERR_ERASE:
        case UARTISP_ERR_PROGRAM:
        case UARTISP_ERR_READ:
            return kExitProgram;
        case UARTISP_ERR_DIFFERENT:
            return kExitDifferent;
        case UARTISP_ERR_NO_READBACK:
            return kExitNoReadBack;
        case UARTISP_ERR_TIMEOUT:
            return kExitTimeout;
        case UARTISP_ERR_BUSY:
            return kExitBusy;
        default:
            return kExitUnlisted;
    }
}

const char* PhaseName(std::uint32_t phase) {
    switch (phase) {
        case UARTISP_PHASE_CONNECTING:
            return "connecting";
        case UARTISP_PHASE_ERASING:
            return "erasing";
        case UARTISP_PHASE_PROGRAMMING:
            return "programming";
        case UARTISP_PHASE_VERIFYING:
            return "verifying";
        case UARTISP_PHASE_READING:
            return "reading";
        case UARTISP_PHASE_LEAVING:
            return "leaving";
        case UARTISP_PHASE_DONE:
            return "done";
        default:
            return "starting";
    }
}

}  // namespace counter::cli
