// SPDX-License-Identifier: MIT
// counterctl ports.
#pragma once

namespace counter::cli {

void Ports();

}  // namespace counter::cli
