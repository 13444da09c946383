// SPDX-License-Identifier: MIT
// counterctl monitor: opens the link as the online page's start action does, over the
// bridge library, and shows the counter's four fields live: one line rewritten in
// place on a terminal, one line per change otherwise, or a JSON object per frame.
// Ctrl-C, the end of a replay or --idle-exit runs the stop action; --reconnect waits
// for a vanished link to come back and goes on. --record keeps every byte received,
// --trace prints each byte with the time since the one before on stderr. The record is written
// beside its file and put in its place at the end, so an old capture survives a link that never
// opened and a record that failed.
#include "Monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "BridgeMini.h"
#include "FieldGlyphs.h"
#include "HexDigits.h"
#include "Json.h"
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

#if !defined(_WIN32)
// stdout's flags when it is a pipe or a FIFO, else -1: taken before the stop signals
// are caught, so the handler only sets them.
int pipedStdoutFlags = -1;
#endif

void OnStopSignal(int) {
    stopSignal.store(1);
    NoteStopRequested();
#if !defined(_WIN32)
    // A write to a pipe nobody reads would wait for ever after the stop, whether the
    // signal broke off a write or came just before one: non-blocking, it ends at once.
    if (pipedStdoutFlags >= 0) {
        fcntl(STDOUT_FILENO, F_SETFL, pipedStdoutFlags | O_NONBLOCK);
    }
#endif
}

void NoteWhetherStdoutIsPiped() {
#if !defined(_WIN32)
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) {
        pipedStdoutFlags = fcntl(STDOUT_FILENO, F_GETFL);
    }
#endif
}

// The file --record names, replaced only once the whole record is written (see
// ReplacingFile), so a failed run leaves the old file as it was; a FIFO that no
// program reads is refused at once instead of holding the monitor.
class Record {
  public:
    explicit Record(std::string path) : path_(std::move(path)), file_(PathFromUtf8(path_)) {}

    const std::string& Path() const { return path_; }
    std::FILE* File() const { return file_.File(); }

    // 0, or the errno of the failure; fifoUnread tells a FIFO that nobody reads.
    int Open(bool& fifoUnread) {
        const int error = file_.Open();
        fifoUnread = file_.FifoUnread();
        return error;
    }

    // Closes the record and puts it in place; 0 or the errno of the failure.
    int Commit() { return file_.Commit(); }

  private:
    std::string path_;
    ReplacingFile file_;
};

// The library's calls, with the bytes of every successful read recorded, traced and
// timed on their way to the reader, and the end of a replay noticed.
class TapBridge final : public Bridge {
  public:
    TapBridge(Bridge& inner, Record* record, bool trace)
        : inner_(inner), record_(record), trace_(trace) {}

    // The record is opened only once the link is, so a link that cannot be opened
    // leaves an old capture alone; a link that comes back goes on in the same record,
    // and its frames' times go on from the first opening. This runs before the reader
    // starts.
    std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) override {
        vanished_.store(false);
        const std::int32_t status = inner_.ConnectBridge(link, channel);
        if (status != MA101_OK) {
            return status;
        }
        const bool first = !connected_;
        connected_ = true;
        if (first && record_ != nullptr) {
            if (const int error = record_->Open(fifoUnread_); error != 0) {
                recordError_ = error;
                recordFailed_.store(true);
            }
        }
        const Clock::time_point now = Clock::now();
        if (first) {
            opened_ = now;
        }
        MarkActivity(now);
        previous_ = now;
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
        if (record_ != nullptr && record_->File() != nullptr && !recordFailed_.load()) {
            std::FILE* file = record_->File();
            errno = 0;
            if (std::fwrite(buffer, 1, *count, file) != *count || std::fflush(file) != 0) {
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
    bool RecordFifoUnread() const { return fifoUnread_; }

  private:
    void MarkActivity(Clock::time_point when) {
        lastActivity_.store(when.time_since_epoch().count());
    }

    Bridge& inner_;
    Record* record_;
    bool trace_;
    bool fifoUnread_ = false;     // written before recordFailed_ is set
    bool connected_ = false;      // a connect has succeeded; the caller's thread only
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

// One JSON object of a stored frame: its time, the port, field, bytes, glyphs and the
// number the digits show (null unless every cell that is not blank is a digit). The
// port tells one counter's lines from another's when a bench gathers several.
std::string FrameJson(double seconds, const std::string& port, FieldMask mask,
                      std::span<const std::uint8_t> reg) {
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
    const Json value = number && !digits.empty() ? Json(std::stoull(digits)) : Json(nullptr);
    return JsonText({{"t", seconds},
                     {"port", port},
                     {"mask", mask},
                     {"field", FieldName(mask)},
                     {"bytes", bytes},
                     {"text", text},
                     {"value", value}}) +
           '\n';
}

struct StartFailure {
    StartStep step;
    std::int32_t status;
};

// Frames of --json waiting for a blocked standard output: about half a megabyte, some
// minutes of the counter's frames.
constexpr std::size_t kMaxQueuedFrames = 4096;

class MonitorView final : public OnlineView {
  public:
    MonitorView(bool json, const TapBridge& tap, std::string port)
        : json_(json), tap_(tap), port_(std::move(port)) {}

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
        if (frameStored) {
            frameSeen_.store(true);
        }
        if (json_ && frameStored && shared_ != nullptr) {
            const double t = std::chrono::duration<double>(Clock::now() - tap_.Opened()).count();
            frame = shared_->registers.WithRegisters([&](const DisplayRegisters& registers) {
                return FrameJson(t, port_, mask, registers.Of(mask));
            });
        }
        {
            const std::lock_guard<std::mutex> lock(lock_);
            changed_ = true;
            if (!frame.empty()) {
                // While the output is blocked, frames wait here up to a bound; the
                // ones beyond it are counted and said once the writer is back.
                if (queued_ < kMaxQueuedFrames) {
                    frames_ += frame;
                    ++queued_;
                } else {
                    ++dropped_;
                }
            }
        }
        wake_.notify_one();
    }

    // Waits for a change; returns whether there was one, the frames' JSON since and
    // how many frames the full queue dropped since.
    bool WaitForChange(std::chrono::milliseconds timeout, std::string& frames,
                       std::uint64_t& dropped) {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, timeout, [this] { return changed_; });
        const bool changed = changed_;
        changed_ = false;
        frames.swap(frames_);
        frames_.clear();
        queued_ = 0;
        dropped += dropped_;
        dropped_ = 0;
        return changed;
    }

    // Whether a frame came since the last start: before one, the fields hold only the
    // start's zeros, which the counter never showed.
    bool FrameSeen() const { return frameSeen_.load(); }
    // Before a start, on the main thread, while no reader runs.
    void ForgetFrames() { frameSeen_.store(false); }

    const std::vector<std::string>& Errors() const { return errors_; }
    bool Online() const { return online_; }
    // Set when the start failed.
    const std::optional<StartFailure>& FailedStart() const { return startFailure_; }

  private:
    const bool json_;
    const TapBridge& tap_;
    const std::string port_;
    ReaderShared* shared_ = nullptr;  // set before the reader starts
    std::atomic<bool> frameSeen_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool changed_ = false;
    std::string frames_;
    std::size_t queued_ = 0;
    std::uint64_t dropped_ = 0;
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

[[noreturn]] void CannotWrite(const std::string& path, int error) {
    Error("cannot write " + path + " (" + std::strerror(error) + ")");
    Exit(kExitFailure);
}

// A record that is the replay's own file (by name, link or any other path to it)
// would be emptied by the end of the run: the capture being played is refused as the
// record before the link opens.
void RefuseRecordOverTheReplay(const std::string& port, const std::string& record) {
    constexpr std::string_view kReplay = "replay:";
    if (record.empty() || !port.starts_with(kReplay)) {
        return;
    }
    std::error_code error;
    if (std::filesystem::equivalent(PathFromUtf8(port.substr(kReplay.size())), PathFromUtf8(record),
                                    error) &&
        !error) {
        Error("--record " + record + " is the file being replayed (" + port +
              "); record to another file");
        Exit(kExitUsage);
    }
}

// The failed start in the user's language with its status, then why and, after a
// failed automatic choice, how to name a port.
[[noreturn]] void ReportStartFailure(const StartFailure& failure, const std::string& port) {
    const std::string status =
        " (status " + hex::Prefixed(static_cast<std::uint32_t>(failure.status), 4) + ")";
    const std::string detail = BridgeFailureDetail();
    // A port another program holds needs no cable checked: the transport's detail says
    // so, naming the port and its holder.
    if (failure.status == MA101_ERR_BUSY) {
        Error((detail.empty() ? port + " is busy: another program holds it" : detail) + status);
        Exit(kExitFailure);
    }
    Error(TerminalText(StartFailureText(failure.step, failure.status, MessageLanguage())) + status);
    Error(port + ": " + (detail.empty() ? "the link could not be opened" : detail));
    if (port == "auto") {
        Note(kPortHint);
    }
    Exit(kExitFailure);
}

struct WatchEnd {
    bool vanished = false;  // and did not come back
    bool writeFailed = false;
    bool stoppedWhileWriting = false;  // Ctrl-C broke off a write to a blocked stdout
};

// How often --reconnect tries a lost link again: a replugged bridge or a restarted
// counter is back within a second, and a try costs one open.
constexpr std::chrono::milliseconds kReconnectInterval(500);

// A lost link under --reconnect: stopped, then started again about every half second
// until it opens (true), or a stop signal or the idle time ends the wait (false).
// Each start has its own first frame to wait for before a line is shown.
bool Reconnect(const MonitorOptions& options, OnlineLink& link, MonitorView& view,
               const TapBridge& tap, const std::string& port) {
    const auto idleLimit = std::chrono::duration<double>(options.idleExit);
    link.Stop();
    Note("link lost; waiting for " + port + " to come back");
    for (;;) {
        for (auto slept = std::chrono::milliseconds(0); slept < kReconnectInterval;
             slept += std::chrono::milliseconds(50)) {
            if (stopSignal.load() != 0 ||
                (options.idleExit > 0 && Clock::now() - tap.LastActivity() > idleLimit)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        view.ForgetFrames();
        link.Start();
        if (view.Online()) {
            Note("link back; monitoring " + port);
            return true;
        }
    }
}

// Shows the fields until a stop signal, the end of a replay, a failed record or
// output, a vanished link (unless --reconnect brings it back) or the idle time; then
// stops the link and shows the frames stored before the stop.
WatchEnd Watch(const MonitorOptions& options, OnlineLink& link, MonitorView& view,
               const TapBridge& tap, const std::string& port) {
    const bool terminal = !options.json && isatty(STDOUT_FILENO) == 1;
    const auto idleLimit = std::chrono::duration<double>(options.idleExit);
    std::string shown;
    std::string frames;
    std::uint64_t dropped = 0;
    WatchEnd end;
    const auto show = [&] {
        try {
            if (options.json) {
                WriteOut(frames);
                FlushOut();
                if (dropped > 0) {
                    Error(std::to_string(dropped) + (dropped == 1 ? " frame was" : " frames were") +
                          " dropped while standard output was blocked");
                    dropped = 0;
                }
                return;
            }
            if (!view.FrameSeen()) {
                return;
            }
            const std::string line = Render(link.Shared());
            if (line != shown) {
                shown = line;
                WriteOut(terminal ? "\r" + line + "\x1b[K" : line + "\n");
                FlushOut();
            }
        } catch (const CLI::RuntimeError& stopped) {
            (stopped.get_exit_code() == kExitOk ? end.stoppedWhileWriting : end.writeFailed) = true;
        }
    };
    NoteWhetherStdoutIsPiped();
    std::optional<StopSignals> stopSignals(std::in_place, OnStopSignal);
    Note("monitoring " + port + "; Ctrl-C stops");
    while (stopSignal.load() == 0 && !end.writeFailed && !end.stoppedWhileWriting) {
        // Read before the wait, so a frame stored before the end or the loss is still
        // shown: a lost link's last frames come out before it is said lost, never
        // after the link is back as if they were the new counter's.
        const bool ended = tap.Ended();
        const bool vanished = tap.Vanished();
        if (view.WaitForChange(std::chrono::milliseconds(50), frames, dropped) || !frames.empty()) {
            show();
        }
        if (ended || tap.RecordFailed()) {
            break;
        }
        if (vanished) {
            if (!options.reconnect) {
                end.vanished = true;
                break;
            }
            // The line on a terminal stays as the last reading before the loss.
            if (terminal && !shown.empty()) {
                std::fputs("\n", stdout);
            }
            shown.clear();
            if (!Reconnect(options, link, view, tap, port)) {
                end.vanished = stopSignal.load() == 0;
                break;
            }
        }
        if (options.idleExit > 0 && Clock::now() - tap.LastActivity() > idleLimit) {
            break;
        }
    }
    // A stdout that blocked a write until the stop would block the last ones too.
    const bool writeMore = !end.writeFailed && !end.stoppedWhileWriting;
    if (terminal && !shown.empty() && writeMore) {
        std::fputs("\n", stdout);
    }
    link.Stop();
    stopSignals.reset();
    // Frames stored before the stop are still written; the stop blanks the fields,
    // which the line on screen does not show.
    view.WaitForChange(std::chrono::milliseconds(0), frames, dropped);
    if (options.json && (!frames.empty() || dropped > 0) && writeMore) {
        show();
    }
    return end;
}

}  // namespace

void Monitor(const MonitorOptions& options) {
    const std::string port = UsePort(options.port);
    RefuseRecordOverTheReplay(port, options.record);
    std::optional<Record> record;
    if (!options.record.empty()) {
        record.emplace(options.record);
    }
    TapBridge tap(BridgeMiniLibrary(), record ? &*record : nullptr, options.trace);
    MonitorView view(options.json, tap, port);
    OnlineLink link(tap, TheLinkConfig(), view);
    view.Attach(link.Shared());

    link.Start();
    if (!view.Online()) {
        ReportStartFailure(*view.FailedStart(), port);
    }
    const WatchEnd end = Watch(options, link, view, tap, port);
    if (tap.RecordFailed()) {
        if (tap.RecordFifoUnread()) {
            Error("cannot write " + options.record + ": no program is reading that FIFO");
            Exit(kExitFailure);
        }
        CannotWrite(options.record, tap.RecordError());
    }
    // Every byte received is in the record, whatever ended the watch, so it takes
    // the file's place before any other failure is reported.
    if (record) {
        if (const int error = record->Commit(); error != 0) {
            CannotWrite(options.record, error);
        }
    }
    if (end.writeFailed) {
        Exit(kExitFailure);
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
