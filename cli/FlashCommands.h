// SPDX-License-Identifier: MIT
// counterctl flash and identify.
#pragma once

#include "Commands.h"

namespace counter::cli {

void Flash(const FlashOptions& options);
void Identify(const IdentifyOptions& options);

}  // namespace counter::cli
