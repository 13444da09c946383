// SPDX-License-Identifier: MIT
// Naming Windows serial ports: the text of a serial: link string as the device
// name CreateFileW takes, and the USB id in a device's hardware id. Windows only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Unicode.h"

namespace counter::link {

// "COM7" and "com12" become "\\.\COM7" and "\\.\com12" (only the device namespace
// reaches COM10 and above); a name that already starts with "\\.\" or "\\?\", or
// any other text, is taken as it is.
std::wstring ComDeviceName(std::wstring_view port);

struct UsbId {
    int vendorId;
    int productId;
};

// The VID_xxxx and PID_xxxx of a hardware id such as "USB\VID_0E6A&PID_0103&REV_0100"
// or "FTDIBUS\VID_0403+PID_6001+A1B2C3D4A\0000", in any case; nothing without both.
std::optional<UsbId> UsbIdOfHardwareId(std::wstring_view hardwareId);

}  // namespace counter::link
