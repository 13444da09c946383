// SPDX-License-Identifier: MIT
// The online page's link sequence without any widget: open and configure the bridge,
// arm the display, run the frame reader on its own thread, and stop and close again.
// What happens is reported through OnlineView as events, which the page and
// counterctl implement and say in their own words.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "BridgeMini.h"
#include "FrameReader.h"
#include "LinkEvents.h"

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

// What the sequence reports. SetButtons, StartFailed, DisconnectFailed,
// LinkLostStopped and DrawFields(15) come on the caller's thread; DrawFields of a
// single field and LinkLost come on the reader thread and must never wait for the
// caller's thread.
class OnlineView {
  public:
    virtual ~OnlineView() = default;
    virtual void SetButtons(bool startEnabled, bool stopEnabled) = 0;
    virtual void DrawFields(FieldMask mask) = 0;
    // The start action failed at step with the call's status (the busy refusal:
    // MA101_ERR_BUSY; no link handle: kNoLinkHandle).
    virtual void StartFailed(StartStep step, std::int32_t status) = 0;
    // The stop action's disconnect answered status; the link stays as it was.
    virtual void DisconnectFailed(std::int32_t status) = 0;
    // The bridge library said the link vanished; at most once a run, on the reader
    // thread, which has asked itself to end. A view hands this over to the caller's
    // thread without waiting, and there calls OnlineLink::OnLinkLost. A view that
    // watches the link in a way of its own may ignore it.
    virtual void LinkLost() {}
    // OnLinkLost has run the stop action for the lost link: the user is to be told.
    virtual void LinkLostStopped() = 0;
};

// The status OpenLink returns when a connect succeeded but left no link handle (0 or
// -1): the link is disconnected again and the start counts as failed.
inline constexpr std::int32_t kNoLinkHandle = MA101_ERR_NOT_CONNECTED;

// The online page's link: start and stop actions, the reader thread, and the end of
// the window. Start, Stop, OpenLink and Shutdown run on the caller's (user-interface)
// thread; the reader thread calls only Bridge::ReadData, OnlineView::DrawFields and
// OnlineView::LinkLost.
class OnlineLink {
  public:
    OnlineLink(Bridge& bridge, LinkConfig& config, OnlineView& view,
               std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));
    // Runs Shutdown.
    ~OnlineLink();
    OnlineLink(const OnlineLink&) = delete;
    OnlineLink& operator=(const OnlineLink&) = delete;

    // Writes the record's four words, connects with 1, sets the mode 01 05 00 01,
    // clears both buffers (their statuses ignored), arms the registers and starts the
    // reader. 0 when the reader runs, otherwise the status of the call that failed
    // (a failed mode set leaves the bridge connected), or kNoLinkHandle. Refuses with
    // MA101_ERR_BUSY, touching nothing, while a reader runs.
    std::int32_t OpenLink();
    // OpenLink, and the step that failed when it did not return 0.
    std::int32_t OpenLink(StartStep& failedStep);
    // The start action: OpenLink, then SetButtons(false, true) or StartFailed.
    void Start();
    // The stop action: nothing while linkHandle is 0 or -1; otherwise asks the reader
    // to end, sleeps pollInterval until it has (at least once), joins it and
    // disconnects. A failed disconnect is reported and changes nothing else; a later
    // stop only retries the disconnect.
    void Stop();
    // The window is closing: ends a running reader, closes an open link, shows
    // nothing. Idempotent.
    void Shutdown();
    // The view's hand-over of LinkLost, on the caller's thread: the stop action, then
    // LinkLostStopped. Nothing when the run that lost its link has been stopped since
    // (by the user, or by a stop and a new start).
    void OnLinkLost();

    ReaderShared& Shared() { return shared_; }
    bool ReaderRunning() const { return reader_.joinable(); }

  private:
    void EndReader();

    Bridge& bridge_;
    LinkConfig& config_;
    OnlineView& view_;
    std::chrono::milliseconds pollInterval_;
    ReaderShared shared_;
    // Set by the reader when ReadData says the link vanished; reset at each start.
    std::atomic<bool> linkLost_{false};
    std::thread reader_;
};

// The bridge library's own six calls.
Bridge& BridgeMiniLibrary();

// Why the bridge library's last call failed, as it words it (UTF-8; empty when it
// has nothing to say): what a front end shows beside a failed start.
std::string BridgeFailureDetail();

// The process-wide link record, all words 0 at start.
LinkConfig& TheLinkConfig();

}  // namespace counter
