// SPDX-License-Identifier: MIT
// The byte line under both libraries: a serial port, the in-process simulated
// counter, or a captured display stream, chosen by a connection string
// (COUNTER_LINK). One small interface; a call a transport cannot do answers
// NotApplicable instead of pretending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace counter::link {

enum class LinkStatus {
    Ok,
    NotFound,          // no bridge (or no file, for replay)
    AmbiguousDevice,   // more than one bridge: name one with serial:PATH
    PermissionDenied,  // the port exists but may not be opened
    Busy,              // another program holds the port
    Vanished,          // the device went away while open
    Timeout,           // nothing came (or could be sent) in time
    NotApplicable,     // this transport cannot do that
    BadLinkString,     // the connection string names no transport
    BadArgument,       // it names something the transport cannot use (replay: of a folder)
    Failed,            // anything else; see the detail text
};

// Whether a link may still deliver bytes, asked without waiting.
enum class StreamState {
    Open,      // bytes may still come
    Ended,     // every byte the transport will ever deliver has been read (a replay)
    Vanished,  // the device went away
};

// Short English name of a status, for diagnostics.
std::string_view LinkStatusName(LinkStatus status);

class Transport {
  public:
    virtual ~Transport() = default;
    // 8 data bits, no parity, one stop bit at this rate.
    virtual LinkStatus SetLineRate(std::uint32_t baud) = 0;
    // Waits up to timeout for at least one byte; got tells how many were stored.
    virtual LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                            std::size_t& got) = 0;
    // Sends all bytes; returns when the line has taken them or after timeout.
    virtual LinkStatus Write(std::span<const std::uint8_t> bytes,
                             std::chrono::milliseconds timeout) = 0;
    // Drops what was received and not yet read.
    virtual LinkStatus DiscardInput() = 0;
    // Drops what was written and not yet sent, so a session cut short goes silent at
    // once instead of when the line has carried it all (seconds at a slow rate). A
    // transport without an output queue has nothing to drop.
    virtual LinkStatus DiscardOutput() { return LinkStatus::Ok; }
    // Only a replay ends, and only a port that can hang up vanishes, so the others
    // keep this answer.
    virtual StreamState State() { return StreamState::Open; }
    // A human-readable name, e.g. "serial:/dev/ttyUSB0".
    virtual std::string Describe() const = 0;
};

struct OpenResult {
    std::unique_ptr<Transport> transport;  // set when status is Ok
    LinkStatus status = LinkStatus::Failed;
    std::string detail;  // what went wrong and, where there is one, the fix
};

// The connection string of the environment: COUNTER_LINK, or "auto" when unset.
std::string LinkStringFromEnvironment();

// Opens "auto", "serial:PATH", "sim" or "replay:FILE". vendorId/productId select the
// bridge for "auto".
OpenResult OpenTransport(std::string_view linkString, std::uint16_t vendorId,
                         std::uint16_t productId);

}  // namespace counter::link
