// SPDX-License-Identifier: MIT
// counterctl chips.
#pragma once

#include "Commands.h"

namespace counter::cli {

void Chips(const ChipsOptions& options);

}  // namespace counter::cli
