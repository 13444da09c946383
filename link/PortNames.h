// SPDX-License-Identifier: MIT
// What names one port, written once for every place that compares or names ports: a
// Windows COM port is one port in any case and with or without its device prefix
// (COM7, com7, Com7 and \\.\COM7), a device path elsewhere is one port however a
// symlink or a relative path spells it.
#pragma once

#include <string>
#include <string_view>

namespace counter::link {

// True for COM followed by digits alone, in any case: the names Windows gives serial
// ports.
bool IsComPortName(std::string_view name);

// A Windows port's one spelling: without the device prefix (\\.\ or \\?\), and upper
// case when what is left is a COM name. Any other text stays as it is.
std::string WindowsPortKey(std::string_view path);

// The identity of a link string's port, for telling ports apart: a serial device as
// its one spelling (on Windows WindowsPortKey, elsewhere the canonical path, or the
// absolute path of a device that is not there yet), behind "serial:"; any other link
// string as it is.
std::string PortIdentity(std::string_view linkString);

}  // namespace counter::link
