// SPDX-License-Identifier: MIT
// The transports behind OpenTransport, one factory each, for the libraries and for
// tests that need a manual clock or a chosen option set. Every transport serves one
// caller at a time; a caller that shares one between threads locks around it.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SimOptions.h"
#include "SimTime.h"
#include "Transport.h"

namespace counter::link {

// One serial port as the system lists it; vendorId/productId are -1 when it is no
// USB device. The description is the system's words for the device, where the
// system's listing has any (libserialport's; the device setup API's listing here
// gives none).
struct SerialPortInfo {
    std::string path;
    int vendorId = -1;
    int productId = -1;
    std::optional<std::string> description = std::nullopt;
};

struct SerialPortList {
    std::vector<SerialPortInfo> ports;
    std::string error;  // why the system could not list them; empty when it could
};

// The detail of a port this user may not open, with the two fixes: the package's udev
// rule (which also names the port /dev/kelvray-counter) and the dialout group. The one
// place this advice is written; the bridge library and counterctl pass it on.
inline constexpr std::string_view kUdevRuleName = "70-kelvray-counter.rules";
inline constexpr std::string_view kBridgeAlias = "/dev/kelvray-counter";
std::string PermissionAdvice(std::string_view path);

// The serial ports the system knows (libserialport; on Windows the device setup
// API), in its order: the one listing that "auto" and counterctl ports both read.
SerialPortList ListSerialPorts();

// A link in /dev to a port, as the package's udev rule makes them: the name, and the
// port's path it resolves to.
struct DeviceLink {
    std::string name;
    std::string target;
};

// The stable names of the bridges: /dev/kelvray-counter-serial-SERIAL for a bridge
// with a serial number, else /dev/kelvray-counter-path-USBPATH, both the same across
// replugging; /dev/kelvray-counter names one of them (packaging/70-kelvray-counter.rules).

// The names among links that resolve to port: the bridge's own links first, in name
// order, the shared alias last.
std::vector<std::string> LinksToPort(std::string_view port, std::span<const DeviceLink> links);

// The /dev/kelvray-counter* links with the paths they resolve to (Linux; none
// elsewhere, and none when /dev cannot be read).
std::vector<DeviceLink> ListBridgeLinks();

// Those and the system's own stable names of serial ports, the /dev/serial/by-id
// links that udev gives every USB serial device (Linux; none elsewhere).
std::vector<DeviceLink> ListStableLinks();

struct PortChoice {
    LinkStatus status = LinkStatus::NotFound;
    std::string path;    // the port, when status is Ok
    std::string detail;  // otherwise what went wrong and the way out
};

// The one port with that USB id: none is NotFound, two or more AmbiguousDevice, whose
// detail names every bridge (with its links among links) and how to choose.
PortChoice ChooseBridgePort(std::span<const SerialPortInfo> ports, std::uint16_t vendorId,
                            std::uint16_t productId, std::span<const DeviceLink> links = {});

// "auto": the port chosen by ChooseBridgePort among ListSerialPorts, opened.
OpenResult OpenAutoTransport(std::uint16_t vendorId, std::uint16_t productId);

// A serial port or terminal (a USB adapter, a pseudo-terminal), opened with termios
// and locked against a second opener (flock, and TIOCEXCL for programs that do not
// lock) before the line is set up: 9600 8N1, raw, no flow control. A refused second
// opener leaves the first one's line as it was.
OpenResult OpenSerialTransport(const std::string& path);

#if !defined(_WIN32)
// The process holding the flock on the file of device major:minor and that inode, as
// the text of /proc/locks lists it: its pid, empty when none does. A waiter for the
// lock and a lock of another kind (a POSIX one, by a program that has the file open
// too) hold nothing here. The busy port's detail names that process.
std::string FlockHolderIn(std::istream& locks, unsigned major, unsigned minor,
                          unsigned long long inode);
#endif

// The simulated counter in process, powered on now by `time`.
OpenResult OpenSimTransport(const sim::SimOptions& options,
                            const sim::BootloaderOptions& bootloaderOptions,
                            sim::SimTime& time = sim::RealTime());

// A captured stream, played once at the line rate times `speed` from the first read.
// Only a regular file is taken; anything else is BadArgument. The file is read in
// pieces as it plays, so its size costs no memory.
OpenResult OpenReplayTransport(const std::string& path, double speed,
                               sim::SimTime& time = sim::RealTime());
OpenResult OpenReplayBytes(std::vector<std::uint8_t> bytes, std::string name, double speed,
                           sim::SimTime& time = sim::RealTime());

}  // namespace counter::link
