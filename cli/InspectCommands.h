// SPDX-License-Identifier: MIT
// counterctl inspect, dump and decode: the commands that only read files.
#pragma once

#include <string>

#include "Commands.h"

namespace counter::cli {

void Inspect(const ImageOptions& options);
void Dump(const ImageOptions& options);
void Decode(const std::string& file);

}  // namespace counter::cli
