// SPDX-License-Identifier: MIT
// counterctl chips, flash and identify.
#pragma once

#include "Commands.h"

namespace counter::cli {

void Chips(const ChipsOptions& options);
void Flash(const FlashOptions& options);
void Identify(const IdentifyOptions& options);

}  // namespace counter::cli
