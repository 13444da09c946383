// SPDX-License-Identifier: MIT
// counterctl monitor: opens the link as the online page's start action does, over the
// bridge library, and shows the counter's four fields live: one line rewritten in
// place on a terminal, one line per change otherwise, or a JSON object per frame.
// Ctrl-C, the end of a replay or --idle-exit runs the stop action. --record keeps
// every byte received, --trace prints each byte with the time since the one before
// on stderr.
#include "Monitor.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BridgeMini.h"
#include "FieldGlyphs.h"
#include "HexDigits.h"
#include "LinkCommands.h"
#include "OnlineLink.h"
#include "OnlineMessages.h"
#include "Platform.h"
#include "SegmentTables.h"
#include "Unicode.h"

namespace counter::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> stopSignal{0};

void OnStopSignal(int) {
    stopSignal.store(1);
}

// The library's calls, with the bytes of every successful read recorded, traced and
// timed on their way to the reader, and the end of a replay noticed.
class TapBridge final : public Bridge {
  public:
    TapBridge(Bridge& inner, std::FILE* record, bool trace)
        : inner_(inner), record_(record), trace_(trace) {}

    std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) override {
        const std::int32_t status = inner_.ConnectBridge(link, channel);
        opened_ = Clock::now();
        MarkActivity(opened_);
        previous_ = opened_;
        return status;
    }
    std::int32_t SetMode(LinkConfig* link, const std::uint8_t* mode,
                         std::uint32_t length) override {
        return inner_.SetMode(link, mode, length);
    }
    std::int32_t ClearDevBuffer(LinkConfig* link) override { return inner_.ClearDevBuffer(link); }
    std::int32_t ClearBridgeBuffer(LinkConfig* link) override {
        return inner_.ClearBridgeBuffer(link);
    }
    std::int32_t DisconnectBridge(LinkConfig* link) override {
        return inner_.DisconnectBridge(link);
    }

    // On the reader thread. The reader asks for more only once it has taken every
    // byte of the last read, so a replay that has ended and answers no data has had
    // its last frame stored.
    std::int32_t ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* count) override {
        const std::int32_t status = inner_.ReadData(link, buffer, length, count);
        if (status == MA101_ERR_VANISHED) {
            vanished_.store(true);
        }
        if (status == MA101_ERR_NO_DATA && MA101_GetStreamState(link) == MA101_END_OF_STREAM) {
            ended_.store(true);
        }
        if (status != MA101_OK || count == nullptr) {
            return status;
        }
        const Clock::time_point now = Clock::now();
        MarkActivity(now);
        if (record_ != nullptr && !recordFailed_.load()) {
            errno = 0;
            if (std::fwrite(buffer, 1, *count, record_) != *count || std::fflush(record_) != 0) {
                recordError_ = errno;
                recordFailed_.store(true);
            }
        }
        if (trace_) {
            for (std::uint32_t i = 0; i < *count; ++i) {
                const double ms =
                    i == 0 ? std::chrono::duration<double, std::milli>(now - previous_).count() : 0;
                std::fprintf(stderr, "%s +%.3f ms\n", hex::Digits(buffer[i], 2).c_str(), ms);
            }
            previous_ = now;
        }
        return status;
    }

    Clock::time_point Opened() const { return opened_; }
    Clock::time_point LastActivity() const {
        return Clock::time_point(Clock::duration(lastActivity_.load()));
    }
    bool Vanished() const { return vanished_.load(); }
    bool Ended() const { return ended_.load(); }
    bool RecordFailed() const { return recordFailed_.load(); }
    // Valid once RecordFailed() is true.
    int RecordError() const { return recordError_; }

  private:
    void MarkActivity(Clock::time_point when) {
        lastActivity_.store(when.time_since_epoch().count());
    }

    Bridge& inner_;
    std::FILE* record_;
    bool trace_;
    Clock::time_point opened_;    // set before the reader starts
    Clock::time_point previous_;  // the reader thread's own once it runs
    std::atomic<Clock::rep> lastActivity_{0};
    std::atomic<bool> vanished_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> recordFailed_{false};
    int recordError_ = 0;  // written before recordFailed_ is set
};

const char* FieldName(FieldMask mask) {
    switch (mask) {
        case 1:
            return "denomination";
        case 2:
            return "count";
        case 4:
            return "amount";
        default:
            return "preset";
    }
}

// One JSON object of a stored frame: its time, field, bytes, glyphs and the number
// the digits show (null unless every cell that is not blank is a digit).
std::string FrameJson(double seconds, FieldMask mask, std::span<const std::uint8_t> reg) {
    const std::string bytes = hex::Spaced(reg);
    const std::string text = FieldReading(*FieldOfMask(mask), reg, '?');
    std::string digits;
    bool number = true;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c != ' ') {
            number = false;
        }
    }
    const std::string value =
        number && !digits.empty() ? std::to_string(std::stoull(digits)) : "null";
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", seconds);
    return std::string("{\"t\": ") + t + ", \"mask\": " + std::to_string(mask) + ", \"field\": \"" +
           FieldName(mask) + "\", \"bytes\": " + JsonString(bytes) +
           ", \"text\": " + JsonString(text) + ", \"value\": " + value + "}\n";
}

struct StartFailure {
    StartStep step;
    std::int32_t status;
};

class MonitorView final : public OnlineView {
  public:
    MonitorView(bool json, const TapBridge& tap) : json_(json), tap_(tap) {}

    void Attach(ReaderShared& shared) { shared_ = &shared; }

    // On the main thread. The start's answer, and a failed disconnect as its words.
    void SetButtons(bool, bool stopEnabled) override { online_ = stopEnabled; }
    void StartFailed(StartStep step, std::int32_t status) override {
        startFailure_ = StartFailure{step, status};
    }
    void DisconnectFailed(std::int32_t status) override {
        errors_.push_back(ToUtf8(DisconnectText(status, MessageLanguage())));
    }
    // The monitor sees a vanished link through its tap and never hands LinkLost over,
    // so no stop for a lost link comes back.
    void LinkLostStopped() override {}
    // On the reader thread: flags the change (or keeps the frame's JSON), the main
    // thread writes.
    void DrawFields(FieldMask mask) override {
        std::string frame;
        // The start and the stop redraw every field (15); only a frame names one.
        const bool frameStored = mask == 1 || mask == 2 || mask == 4 || mask == 8;
        if (json_ && frameStored && shared_ != nullptr) {
            const double t = std::chrono::duration<double>(Clock::now() - tap_.Opened()).count();
            frame = shared_->registers.WithRegisters([&](const DisplayRegisters& registers) {
                return FrameJson(t, mask, registers.Of(mask));
            });
        }
        {
            const std::lock_guard<std::mutex> lock(lock_);
            changed_ = true;
            if (!frame.empty()) {
                frames_ += frame;
            }
        }
        wake_.notify_one();
    }

    // Waits for a change; returns whether there was one, and the frames' JSON since.
    bool WaitForChange(std::chrono::milliseconds timeout, std::string& frames) {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, timeout, [this] { return changed_; });
        const bool changed = changed_;
        changed_ = false;
        frames.swap(frames_);
        frames_.clear();
        return changed;
    }

    const std::vector<std::string>& Errors() const { return errors_; }
    bool Online() const { return online_; }
    // Set when the start failed.
    const std::optional<StartFailure>& FailedStart() const { return startFailure_; }

  private:
    const bool json_;
    const TapBridge& tap_;
    ReaderShared* shared_ = nullptr;  // set before the reader starts
    std::mutex lock_;
    std::condition_variable wake_;
    bool changed_ = false;
    std::string frames_;
    std::vector<std::string> errors_;
    bool online_ = false;
    std::optional<StartFailure> startFailure_;
};

std::string Render(ReaderShared& shared) {
    std::string line;
    const DisplayRegisters registers = shared.registers.Snapshot();
    for (std::size_t f = 0; f < kFieldLayouts.size(); ++f) {
        const FieldLayout& field = kFieldLayouts[f];
        const std::span<const std::uint8_t> reg = registers.Of(field.mask);
        line += (f == 0 ? "" : " | ") + std::string(FieldName(field.mask)) + ' ';
        line += FieldReading(field, reg, '?');
    }
    return line;
}

using RecordFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

[[noreturn]] void CannotWrite(const std::string& path, int error) {
    Error("cannot write " + path + " (" + std::strerror(error) + ")");
    Exit(kExitFailure);
}

// The file --record names, open for writing; none without --record.
RecordFile OpenRecord(const std::string& path) {
    RecordFile record(nullptr, &std::fclose);
    if (!path.empty()) {
        errno = 0;
        record.reset(OpenFile(path, "wb"));
        if (!record) {
            CannotWrite(path, errno);
        }
    }
    return record;
}

// The failed start in the user's language with its status, then why and, after a
// failed automatic choice, how to name a port.
[[noreturn]] void ReportStartFailure(const StartFailure& failure, const std::string& port) {
    Error(TerminalText(StartFailureText(failure.step, failure.status, MessageLanguage())) +
          " (status " + hex::Prefixed(static_cast<std::uint32_t>(failure.status), 4) + ")");
    const std::string detail = BridgeFailureDetail();
    Error(port + ": " + (detail.empty() ? "the link could not be opened" : detail));
    if (port == "auto") {
        Note(kPortHint);
    }
    Exit(kExitFailure);
}

struct WatchEnd {
    bool vanished = false;
    bool writeFailed = false;
};

// Shows the fields until a stop signal, the end of a replay, a failed record or
// output, a vanished link or the idle time; then stops the link and shows the frames
// stored before the stop.
WatchEnd Watch(const MonitorOptions& options, OnlineLink& link, MonitorView& view,
               const TapBridge& tap, const std::string& port) {
    const bool terminal = !options.json && isatty(STDOUT_FILENO) == 1;
    const auto idleLimit = std::chrono::duration<double>(options.idleExit);
    std::string shown;
    std::string frames;
    WatchEnd end;
    const auto show = [&] {
        try {
            if (options.json) {
                WriteOut(frames);
                FlushOut();
                return;
            }
            const std::string line = Render(link.Shared());
            if (line != shown) {
                shown = line;
                WriteOut(terminal ? "\r" + line + "\x1b[K" : line + "\n");
                FlushOut();
            }
        } catch (const CLI::RuntimeError&) {
            end.writeFailed = true;
        }
    };
    std::optional<StopSignals> stopSignals(std::in_place, OnStopSignal);
    Note("monitoring " + port + "; Ctrl-C stops");
    while (stopSignal.load() == 0 && !end.writeFailed) {
        // Read before the wait, so a frame stored before the end is still shown.
        const bool ended = tap.Ended();
        if (view.WaitForChange(std::chrono::milliseconds(50), frames) || !frames.empty()) {
            show();
        }
        if (ended || tap.RecordFailed()) {
            break;
        }
        if (tap.Vanished()) {
            end.vanished = true;
            break;
        }
        if (options.idleExit > 0 && Clock::now() - tap.LastActivity() > idleLimit) {
            break;
        }
    }
    if (terminal && !shown.empty() && !end.writeFailed) {
        std::fputs("\n", stdout);
    }
    link.Stop();
    stopSignals.reset();
    // Frames stored before the stop are still written; the stop blanks the fields,
    // which the line on screen does not show.
    view.WaitForChange(std::chrono::milliseconds(0), frames);
    if (options.json && !frames.empty() && !end.writeFailed) {
        show();
    }
    return end;
}

}  // namespace

void Monitor(const MonitorOptions& options) {
    const std::string port = UsePort(options.port);
    RecordFile record = OpenRecord(options.record);
    TapBridge tap(BridgeMiniLibrary(), record.get(), options.trace);
    MonitorView view(options.json, tap);
    OnlineLink link(tap, TheLinkConfig(), view);
    view.Attach(link.Shared());

    link.Start();
    if (!view.Online()) {
        ReportStartFailure(*view.FailedStart(), port);
    }
    const WatchEnd end = Watch(options, link, view, tap, port);
    if (end.writeFailed) {
        Exit(kExitFailure);
    }
    if (tap.RecordFailed()) {
        CannotWrite(options.record, tap.RecordError());
    }
    if (record) {
        errno = 0;
        if (std::fclose(record.release()) != 0) {
            CannotWrite(options.record, errno);
        }
    }
    if (!view.Errors().empty()) {
        Error("closing the link failed: " + view.Errors().back());
        Exit(kExitFailure);
    }
    if (end.vanished) {
        Error(port + ": the link vanished (the bridge was unplugged?)");
        Exit(kExitFailure);
    }
}

}  // namespace counter::cli
