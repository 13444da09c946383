// SPDX-License-Identifier: MIT
// Serial ports on Windows, through the Win32 communications API: the port is opened
// for this process alone (no sharing, and a named lock for the drivers and the Wine
// ports that do not refuse a second opener), set to 8N1 without flow control, and read
// with timeouts that hand back the first bytes the moment they are there, so one
// Read waits at most its timeout and never spins. A port that goes away while open
// shows as a failing read or write; that is Vanished.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "Transports.h"
#include "WindowsErrorText.h"
#include "WindowsPorts.h"

namespace counter::link {

std::wstring ComDeviceName(std::wstring_view port) {
    if (port.starts_with(L"\\\\.\\") || port.starts_with(L"\\\\?\\")) {
        return std::wstring(port);
    }
    const bool isCom =
        port.size() > 3 && _wcsnicmp(port.data(), L"COM", 3) == 0 &&
        std::all_of(port.begin() + 3, port.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
    return isCom ? L"\\\\.\\" + std::wstring(port) : std::wstring(port);
}

namespace {

// The system's text for an error code, followed by the code.
std::string SystemMessage(DWORD error) {
    const std::string words = WindowsErrorText(error);
    return (words.empty() ? "" : words + " ") + "(Windows error " + std::to_string(error) + ")";
}

// Errors with which a driver answers calls on a port whose device has gone (a USB
// adapter pulled out): the handle stays, but nothing on it works again.
bool IsGoneError(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_OPERATION_ABORTED:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_BROKEN_PIPE:
        case ERROR_INVALID_HANDLE:
        // What Wine answers once the terminal behind a COM port has hung up.
        case ERROR_NOT_READY:
            return true;
        default:
            return false;
    }
}

LinkStatus StatusOfIoError(DWORD error) {
    return IsGoneError(error) ? LinkStatus::Vanished : LinkStatus::Failed;
}

std::string KnownPorts() {
    std::string list;
    for (const SerialPortInfo& port : ListSerialPorts().ports) {
        list += (list.empty() ? "" : ", ") + port.path;
    }
    return list.empty() ? "this computer lists no serial port"
                        : "the serial ports of this computer: " + list;
}

OpenResult OpenFailure(const std::string& port, DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_NAME:
            return {
                nullptr, LinkStatus::NotFound,
                port + ": no such port; " + KnownPorts() + " (Device Manager, Ports (COM & LPT))"};
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return {nullptr, LinkStatus::Busy,
                    port +
                        ": access denied: the port is in use by another program; close it "
                        "and try again"};
        default:
            return {nullptr, LinkStatus::Failed, port + ": " + SystemMessage(error)};
    }
}

// 8 data bits, no parity, one stop bit, no flow control of any kind, DTR and RTS
// raised (many USB bridges send nothing while DTR is low).
void SetLine(DCB& dcb, DWORD baud) {
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
}

DWORD Milliseconds(std::chrono::milliseconds timeout) {
    // MAXDWORD is not a valid total timeout beside an interval of MAXDWORD.
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, static_cast<std::chrono::milliseconds::rep>(MAXDWORD - 1)));
}

// The lock of a port among the programs that take it (counterctl, the libraries of
// another process): a named mutex per device, gone with its last handle, so a
// program that dies leaves no stale lock.
HANDLE LockPort(const std::wstring& device) {
    std::wstring name = L"Local\\counter-serial-";
    const std::size_t start = device.find_first_not_of(L"\\.?");
    for (wchar_t c : device.substr(start == std::wstring::npos ? device.size() : start)) {
        name += c == L'\\' ? L'_' : static_cast<wchar_t>(std::towupper(c));
    }
    HANDLE lock = CreateMutexW(nullptr, FALSE, name.c_str());
    if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(lock);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return lock;
}

class WinSerialTransport final : public Transport {
  public:
    WinSerialTransport(std::string port, HANDLE handle, HANDLE lock)
        : port_(std::move(port)), handle_(handle), lock_(lock) {}

    ~WinSerialTransport() override {
        CloseHandle(handle_);
        if (lock_ != nullptr) {
            CloseHandle(lock_);
        }
    }

    WinSerialTransport(const WinSerialTransport&) = delete;
    WinSerialTransport& operator=(const WinSerialTransport&) = delete;

    LinkStatus SetLineRate(std::uint32_t baud) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (baud == 0 || !GetCommState(handle_, &dcb)) {
            return baud == 0 ? LinkStatus::NotApplicable : StatusOfIoError(GetLastError());
        }
        const DWORD old = dcb.BaudRate;
        SetLine(dcb, baud);
        if (SetCommState(handle_, &dcb)) {
            return LinkStatus::Ok;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) {
            // A rate the driver refuses leaves the line as it was.
            SetLine(dcb, old);
            SetCommState(handle_, &dcb);
            return LinkStatus::NotApplicable;
        }
        return StatusOfIoError(error);
    }

    LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                    std::size_t& got) override {
        got = 0;
        if (buffer.empty()) {
            return LinkStatus::Ok;
        }
        const DWORD ms = Milliseconds(timeout);
        COMMTIMEOUTS timeouts = timeouts_;
        // With both first fields MAXDWORD a read returns at once with what is there,
        // else with the first bytes to arrive, else empty after the constant; with a
        // constant of 0 it never waits.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = ms == 0 ? 0 : MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = ms;
        if (!SetTimeouts(timeouts)) {
            return StatusOfIoError(GetLastError());
        }
        DWORD n = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
        if (!ReadFile(handle_, buffer.data(), size, &n, nullptr)) {
            return StatusOfIoError(GetLastError());
        }
        if (n > 0) {
            got = n;
            return LinkStatus::Ok;
        }
        // Some drivers answer an empty read on a gone device; the device state tells.
        return PortAlive() ? LinkStatus::Timeout : LinkStatus::Vanished;
    }

    LinkStatus Write(std::span<const std::uint8_t> bytes,
                     std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return LinkStatus::Timeout;
            }
            COMMTIMEOUTS timeouts = timeouts_;
            timeouts.WriteTotalTimeoutMultiplier = 0;
            timeouts.WriteTotalTimeoutConstant = std::max<DWORD>(1, Milliseconds(left));
            if (!SetTimeouts(timeouts)) {
                return StatusOfIoError(GetLastError());
            }
            DWORD n = 0;
            const DWORD size =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, MAXDWORD));
            if (!WriteFile(handle_, bytes.data() + sent, size, &n, nullptr)) {
                return StatusOfIoError(GetLastError());
            }
            if (n == 0) {
                return PortAlive() ? LinkStatus::Timeout : LinkStatus::Vanished;
            }
            sent += n;
        }
        return LinkStatus::Ok;
    }

    LinkStatus DiscardInput() override {
        return PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR) ? LinkStatus::Ok
                                                                 : StatusOfIoError(GetLastError());
    }

    LinkStatus DiscardOutput() override {
        return PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR) ? LinkStatus::Ok
                                                                 : StatusOfIoError(GetLastError());
    }

    std::string Describe() const override { return "serial:" + port_; }

    // Sets the timeouts once and only again when they change.
    bool SetTimeouts(const COMMTIMEOUTS& timeouts) {
        if (timeoutsSet_ && timeouts.ReadIntervalTimeout == timeouts_.ReadIntervalTimeout &&
            timeouts.ReadTotalTimeoutMultiplier == timeouts_.ReadTotalTimeoutMultiplier &&
            timeouts.ReadTotalTimeoutConstant == timeouts_.ReadTotalTimeoutConstant &&
            timeouts.WriteTotalTimeoutMultiplier == timeouts_.WriteTotalTimeoutMultiplier &&
            timeouts.WriteTotalTimeoutConstant == timeouts_.WriteTotalTimeoutConstant) {
            return true;
        }
        COMMTIMEOUTS copy = timeouts;
        if (!SetCommTimeouts(handle_, &copy)) {
            timeoutsSet_ = false;
            return false;
        }
        timeouts_ = timeouts;
        timeoutsSet_ = true;
        return true;
    }

  private:
    bool PortAlive() const {
        DWORD errors = 0;
        COMSTAT status{};
        return ClearCommError(handle_, &errors, &status) != 0 || !IsGoneError(GetLastError());
    }

    std::string port_;
    HANDLE handle_;
    HANDLE lock_;
    COMMTIMEOUTS timeouts_{};
    bool timeoutsSet_ = false;
};

}  // namespace

OpenResult OpenSerialTransport(const std::string& path) {
    const std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) {
        return {nullptr, LinkStatus::NotFound, path + ": no such port (the name is not UTF-8)"};
    }
    const std::wstring device = ComDeviceName(*wide);
    HANDLE lock = LockPort(device);
    if (lock == nullptr) {
        return OpenFailure(path, GetLastError());
    }
    // No sharing: the port is this process's alone while it is open.
    HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(lock);
        return OpenFailure(path, error);
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        CloseHandle(lock);
        return {nullptr, LinkStatus::Failed,
                path + " is not a serial port (" + SystemMessage(error) + ")"};
    }
    SetupComm(handle, 4096, 4096);
    SetLine(dcb, 9600);
    if (!SetCommState(handle, &dcb)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        CloseHandle(lock);
        return {nullptr, IsGoneError(error) ? LinkStatus::Vanished : LinkStatus::Failed,
                path + ": cannot set the line to 9600 8N1: " + SystemMessage(error)};
    }
    auto transport = std::make_unique<WinSerialTransport>(path, handle, lock);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!transport->SetTimeouts(timeouts)) {
        const DWORD error = GetLastError();
        return {nullptr, StatusOfIoError(error),
                path + ": cannot set the port's timeouts: " + SystemMessage(error)};
    }
    PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    return {std::move(transport), LinkStatus::Ok, {}};
}

}  // namespace counter::link
