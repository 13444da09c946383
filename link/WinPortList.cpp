// SPDX-License-Identifier: MIT
// The serial ports Windows knows, through the device setup API: every present
// device of the Ports class that has a PortName (COM7), with the USB id of its
// hardware id when it is a USB device (the bridge's driver may name its bus USB,
// FTDIBUS or another; the VID_ and PID_ parts are the same).
#include <windows.h>
// After windows.h, which it needs.
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "Transports.h"
#include "WindowsPorts.h"

namespace counter::link {
namespace {

std::optional<int> HexAfter(std::wstring_view text, std::wstring_view key) {
    std::wstring upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    const std::size_t at = upper.find(key);
    if (at == std::wstring::npos || at + key.size() + 4 > upper.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at + key.size(); i < at + key.size() + 4; ++i) {
        const wchar_t c = upper[i];
        const int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                          : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                   : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The device's REG_SZ value `name` in its hardware key, or empty.
std::wstring PortNameOf(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    HKEY key =
        SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    wchar_t name[256] = {};
    DWORD type = 0;
    DWORD size = sizeof name - sizeof(wchar_t);
    const LONG result =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    return std::wstring(name, wcsnlen(name, size / sizeof(wchar_t)));
}

// Every string of the device's hardware-id list (a REG_MULTI_SZ).
std::vector<std::wstring> HardwareIdsOf(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    std::vector<wchar_t> buffer(512);
    DWORD needed = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(
            devices, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
            static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &needed)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return {};
        }
        buffer.assign(needed / sizeof(wchar_t) + 2, L'\0');
        if (!SetupDiGetDeviceRegistryPropertyW(
                devices, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
                static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &needed)) {
            return {};
        }
    }
    buffer.push_back(L'\0');
    buffer.push_back(L'\0');
    std::vector<std::wstring> ids;
    for (const wchar_t* p = buffer.data(); *p != L'\0'; p += wcslen(p) + 1) {
        ids.emplace_back(p);
    }
    return ids;
}

}  // namespace

std::optional<UsbId> UsbIdOfHardwareId(std::wstring_view hardwareId) {
    const std::optional<int> vendorId = HexAfter(hardwareId, L"VID_");
    const std::optional<int> productId = HexAfter(hardwareId, L"PID_");
    if (!vendorId || !productId) {
        return std::nullopt;
    }
    return UsbId{*vendorId, *productId};
}

SerialPortList ListSerialPorts() {
    SerialPortList list;
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        // No device of the class is present, or the class is unknown: no port.
        return list;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const std::wstring name = PortNameOf(devices, device);
        // Printer ports (LPT1) share the class; only COM ports are serial.
        if (name.size() < 4 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) {
            continue;
        }
        SerialPortInfo info;
        info.path = Utf8FromWide(name);
        for (const std::wstring& id : HardwareIdsOf(devices, device)) {
            if (const std::optional<UsbId> usb = UsbIdOfHardwareId(id)) {
                info.vendorId = usb->vendorId;
                info.productId = usb->productId;
                break;
            }
        }
        list.ports.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(devices);
    return list;
}

}  // namespace counter::link
