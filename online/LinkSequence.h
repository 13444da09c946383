// SPDX-License-Identifier: MIT
// The online page's link sequence without any widget: open and configure the bridge,
// arm the display, run the frame reader on its own thread, and stop and close again.
// What the user sees is reported through OnlineView, which the page implements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "BridgeMini.h"
#include "FrameReader.h"

namespace counter {

// The six bridge calls, so tests can put a scripted bridge in the library's place.
class Bridge {
public:
    virtual ~Bridge() = default;
    virtual std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) = 0;
    virtual std::int32_t SetMode(LinkConfig* link, const std::uint8_t* mode,
                                 std::uint32_t length) = 0;
    virtual std::int32_t ClearDevBuffer(LinkConfig* link) = 0;
    virtual std::int32_t ClearBridgeBuffer(LinkConfig* link) = 0;
    virtual std::int32_t ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* count) = 0;
    virtual std::int32_t DisconnectBridge(LinkConfig* link) = 0;
};

// What the sequence shows. SetButtons, ShowError and DrawFields(15) come on the
// caller's thread; DrawFields of a single field comes on the reader thread and must
// never wait for the caller's thread.
class OnlineView {
public:
    virtual ~OnlineView() = default;
    virtual void SetButtons(bool startEnabled, bool stopEnabled) = 0;
    // A message box with the caption TXT_TAB_ONLINE and the error icon.
    virtual void ShowError(std::u16string_view text) = 0;
    virtual void DrawFields(FieldMask mask) = 0;
};

// The start-failure text: TXT_ERR_BRIDGE_LINK used as a format with the status as
// its argument (it holds no conversion, so it is the text itself).
std::u16string FormatStartFailure(std::int32_t status);

// "Error Code = 0x%04X" of a failed disconnect, all eight digits for a negative status.
std::u16string FormatDisconnectError(std::int32_t status);

}  // namespace counter
