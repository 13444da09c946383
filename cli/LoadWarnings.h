// SPDX-License-Identifier: MIT
// What counterctl says of a load: the one-line report of its outcome, and what a
// successful load should still tell the user: the bytes the capacity cut dropped, a
// HEX file without its end-of-file record, and a raw file that holds Intel HEX text.
// inspect and dump note them; flash refuses such an image unless --force is given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "FirmwareImage.h"

namespace counter::cli {

// The load's outcome in one English line naming the file (its bytes that are not
// UTF-8 as \xNN): the fault, or that it was loaded and the notes.
std::string LoadReportLine(const LoadOutcome& outcome, const std::filesystem::path& path);

// One English sentence each, in that order; empty when the load has nothing to add.
std::vector<std::string> LoadWarnings(const LoadOutcome& outcome, const FirmwareImage& image,
                                      const std::filesystem::path& path);

}  // namespace counter::cli
