// SPDX-License-Identifier: MIT
// The system's own words for a Windows error code, as the transports and counterctl
// put them into their messages. Windows only.
#pragma once

#if defined(_WIN32)
#include <string>

namespace counter {

// FormatMessage's text for error (a GetLastError code) in UTF-8, without the full stop
// and line break it ends with, so a caller can set it inside a sentence of its own;
// empty when the system has no text for the code.
std::string WindowsErrorText(unsigned long error);

}  // namespace counter
#endif
