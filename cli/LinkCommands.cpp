// SPDX-License-Identifier: MIT
// counterctl monitor: opens the link as the online page's start action does, over the
// bridge library, and shows the counter's four fields live: one line rewritten in
// place on a terminal, one line per change otherwise. Ctrl-C (or the end of a replay,
// with --idle-exit) runs the stop action. --record keeps every byte received,
// --trace prints each byte with the time since the one before on stderr.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeMini.h"
#include "Commands.h"
#include "OnlineLink.h"
#include "SegmentTables.h"
#include "TextTable.h"

namespace counter::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> stopSignal{0};

void OnStopSignal(int) {
    stopSignal.store(1);
}

struct MonitorOptions {
    std::string link;
    std::string record;
    bool trace = false;
    double idleExit = 0;
};

// The library's calls, with the bytes of every successful read recorded, traced and
// timed on their way to the reader.
class TapBridge final : public Bridge {
  public:
    TapBridge(Bridge& inner, std::FILE* record, bool trace)
        : inner_(inner), record_(record), trace_(trace) {}

    std::int32_t ConnectBridge(LinkConfig* link, std::int32_t channel) override {
        const std::int32_t status = inner_.ConnectBridge(link, channel);
        MarkActivity(Clock::now());
        previous_ = Clock::now();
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

    // On the reader thread.
    std::int32_t ReadData(LinkConfig* link, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* count) override {
        const std::int32_t status = inner_.ReadData(link, buffer, length, count);
        if (status == MA101_ERR_VANISHED) {
            vanished_.store(true);
        }
        if (status != MA101_OK || count == nullptr) {
            return status;
        }
        const Clock::time_point now = Clock::now();
        MarkActivity(now);
        if (record_ != nullptr) {
            std::fwrite(buffer, 1, *count, record_);
        }
        if (trace_) {
            for (std::uint32_t i = 0; i < *count; ++i) {
                const double ms =
                    i == 0 ? std::chrono::duration<double, std::milli>(now - previous_).count() : 0;
                std::fprintf(stderr, "%02X +%.3f ms\n", buffer[i], ms);
            }
            previous_ = now;
        }
        return status;
    }

    Clock::time_point LastActivity() const {
        return Clock::time_point(Clock::duration(lastActivity_.load()));
    }
    bool Vanished() const { return vanished_.load(); }

  private:
    void MarkActivity(Clock::time_point when) {
        lastActivity_.store(when.time_since_epoch().count());
    }

    Bridge& inner_;
    std::FILE* record_;
    bool trace_;
    Clock::time_point previous_;  // the reader thread's own once it runs
    std::atomic<Clock::rep> lastActivity_{0};
    std::atomic<bool> vanished_{false};
};

class MonitorView final : public OnlineView {
  public:
    void SetButtons(bool, bool) override {}
    void ShowError(std::u16string_view text) override { errors_.push_back(ToUtf8(text)); }
    // On the reader thread: only flags the change, the main thread draws.
    void DrawFields(FieldMask) override {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            changed_ = true;
        }
        wake_.notify_one();
    }

    bool WaitForChange(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, timeout, [this] { return changed_; });
        const bool changed = changed_;
        changed_ = false;
        return changed;
    }

    const std::vector<std::string>& Errors() const { return errors_; }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool changed_ = false;
    std::vector<std::string> errors_;
};

std::string Render(ReaderShared& shared) {
    static constexpr const char* kLabels[] = {"denomination", "count", "amount", "preset"};
    std::string line;
    const DisplayRegisters registers = shared.registers.Snapshot();
    for (std::size_t f = 0; f < kFieldLayouts.size(); ++f) {
        const FieldLayout& field = kFieldLayouts[f];
        const std::span<const std::uint8_t> reg = registers.Of(field.mask);
        line += (f == 0 ? "" : " | ") + std::string(kLabels[f]) + ' ';
        for (int i = 1; i <= field.digits; ++i) {
            const auto glyph = GlyphOf(*field.table, reg[static_cast<std::size_t>(i)]);
            line += glyph ? GlyphChar(*glyph) : '?';
        }
    }
    return line;
}

void Monitor(const MonitorOptions& options) {
    if (!options.link.empty()) {
        setenv("COUNTER_LINK", options.link.c_str(), 1);
    }
    LoadTextTable();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record(nullptr, &std::fclose);
    if (!options.record.empty()) {
        record.reset(std::fopen(options.record.c_str(), "wb"));
        if (!record) {
            std::fprintf(stderr, "counterctl: cannot write %s\n", options.record.c_str());
            throw CLI::RuntimeError(kExitFailure);
        }
    }
    TapBridge tap(BridgeMiniLibrary(), record.get(), options.trace);
    MonitorView view;
    OnlineLink link(tap, TheLinkConfig(), view);

    const std::int32_t status = link.OpenLink();
    if (status != 0) {
        std::vector<char> detail(MA101_GetLastErrorDetail(nullptr, 0) + 1);
        MA101_GetLastErrorDetail(detail.data(), static_cast<std::uint32_t>(detail.size()));
        std::fprintf(stderr, "counterctl: %s (status 0x%04X: %s)\n",
                     ToUtf8(FormatStartFailure(status)).c_str(), static_cast<unsigned>(status),
                     detail.data());
        throw CLI::RuntimeError(kExitFailure);
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
    if (!Quiet()) {
        const char* linkString = std::getenv("COUNTER_LINK");
        std::fprintf(stderr, "counterctl: monitoring %s; Ctrl-C stops\n",
                     linkString == nullptr || *linkString == '\0' ? "auto" : linkString);
    }

    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const auto idleLimit = std::chrono::duration<double>(options.idleExit);
    std::string shown;
    bool vanished = false;
    while (stopSignal.load() == 0) {
        if (view.WaitForChange(std::chrono::milliseconds(50))) {
            const std::string line = Render(link.Shared());
            if (line != shown) {
                shown = line;
                const std::string out = terminal ? "\r" + line + "\x1b[K" : line + "\n";
                std::fwrite(out.data(), 1, out.size(), stdout);
                std::fflush(stdout);
            }
        }
        if (tap.Vanished()) {
            vanished = true;
            break;
        }
        if (options.idleExit > 0 && Clock::now() - tap.LastActivity() > idleLimit) {
            break;
        }
    }
    if (terminal && !shown.empty()) {
        std::fputs("\n", stdout);
    }
    link.Stop();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    if (!view.Errors().empty()) {
        std::fprintf(stderr, "counterctl: closing the link failed: %s\n",
                     view.Errors().back().c_str());
        throw CLI::RuntimeError(kExitFailure);
    }
    if (vanished) {
        std::fprintf(stderr, "counterctl: the link vanished (the bridge was unplugged?)\n");
        throw CLI::RuntimeError(kExitFailure);
    }
}

}  // namespace

void AddLinkCommands(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* monitor = app.add_subcommand(
        "monitor", "Open the link to the counter and show its four display fields live");
    monitor->add_option("--link", options->link,
                        "Transport instead of COUNTER_LINK: auto, serial:PATH, sim, sim:OPTIONS, "
                        "replay:FILE");
    monitor->add_option("--record", options->record, "Save every byte received to FILE");
    monitor->add_flag("--trace", options->trace,
                      "Print each byte received in hex with the time since the previous one "
                      "on stderr");
    monitor
        ->add_option("--idle-exit", options->idleExit,
                     "Stop after this many seconds without a byte (e.g. at a replay's end)")
        ->check(CLI::NonNegativeNumber);
    monitor->callback([options] { Monitor(*options); });
}

}  // namespace counter::cli
