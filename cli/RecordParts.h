// SPDX-License-Identifier: MIT
// The parts of an attempt record that every front end fills alike: the exit status
// counterctl gives a result code, the name of a phase, and the image's part. Apart
// from the commands, so that the desktop tools' records say what counterctl's say.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "AttemptRecord.h"
#include "UARTISP.h"

namespace counter::cli {

// The exit status of an ISP result code.
int ExitStatusOf(std::uint8_t code);

// "connecting", "erasing", ...
const char* PhaseName(std::uint32_t phase);

// Where a failed call stopped, by the library's detail of it: "failed while
// programming, at the block at 0x0200".
std::string FailureWhere(const IspUpdateDetail& detail);

// The chip part of a record, from the identity the library kept.
ChipRecord ChipRecordOf(const IspIdentity& identity);

// The image part of a record; absolute is the path from the root.
ImageRecord ImageRecordOf(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace counter::cli
