// SPDX-License-Identifier: MIT
// counterctl verify, read and erase, over the ISP library's read-back calls.
#pragma once

#include "Commands.h"

namespace counter::cli {

void Verify(const VerifyOptions& options);
void Read(const ReadOptions& options);
void Erase(const EraseOptions& options);

}  // namespace counter::cli
