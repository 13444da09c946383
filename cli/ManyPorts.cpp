// SPDX-License-Identifier: MIT
// Several ports in one command: the children started, their pipes read, their lines
// drawn and summed up. Each child's two pipes are read by a thread of their own that
// never waits for anything but the pipe, so a child is never held up by the drawing;
// the threads hand whole lines to one queue under one lock, and only the main thread
// draws and writes.
#include "ManyPorts.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "AttemptRecord.h"
#include "BridgeId.h"
#include "ChildMessages.h"
#include "Commands.h"
#include "HexDigits.h"
#include "Json.h"
#include "Platform.h"
#include "PortNames.h"
#include "PortRun.h"
#include "ProgressText.h"
#include "Spawn.h"

namespace counter::cli {

bool WantsManyPorts(const std::vector<std::string>& ports) {
    return ports.size() > 1 || std::find(ports.begin(), ports.end(), "all") != ports.end();
}

std::vector<std::string> BridgePorts(std::span<const link::SerialPortInfo> listed) {
    std::vector<std::string> paths;
    for (const link::SerialPortInfo& port : listed) {
        if (IsBridgePort(port.vendorId, port.productId)) {
            paths.push_back(port.path);
        }
    }
    return paths;
}

std::vector<std::string> ExpandPorts(const std::vector<std::string>& ports,
                                     const std::vector<std::string>& bridges) {
    std::vector<std::string> out;
    for (const std::string& port : ports) {
        if (port == "all") {
            out.insert(out.end(), bridges.begin(), bridges.end());
        } else {
            out.push_back(port);
        }
    }
    return out;
}

std::string PortIdentity(const std::string& port) {
    return link::PortIdentity(LinkStringOfPort(port));
}

std::optional<std::pair<std::size_t, std::size_t>> FirstRepeated(
    const std::vector<std::string>& identities) {
    for (std::size_t later = 1; later < identities.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (identities[earlier] == identities[later]) {
                return std::make_pair(earlier, later);
            }
        }
    }
    return std::nullopt;
}

void ChildLineAssembler::Feed(std::string_view bytes, std::vector<Line>& lines) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (!dropping_) {
            const std::size_t room = maxLine_ - pending_.size();
            pending_.append(piece.substr(0, room));
            if (piece.size() > room) {
                lines.push_back({std::move(pending_), true});
                pending_.clear();
                dropping_ = true;
            }
        }
        if (end == std::string_view::npos) {
            return;
        }
        if (!dropping_) {
            if (!pending_.empty() && pending_.back() == '\r') {
                pending_.pop_back();
            }
            lines.push_back({std::move(pending_), false});
        }
        pending_.clear();
        dropping_ = false;
        bytes.remove_prefix(end + 1);
    }
}

void ChildLineAssembler::Finish(std::vector<Line>& lines) {
    if (!dropping_ && !pending_.empty()) {
        lines.push_back({std::move(pending_), false});
    }
    pending_.clear();
    dropping_ = false;
}

std::string ResultOfStatus(ManyCommand command, int status) {
    if (status == kExitOk) {
        switch (command) {
            case ManyCommand::kFlash:
                return "written";
            case ManyCommand::kVerify:
                return "same";
            case ManyCommand::kIdentify:
                return "identified";
            case ManyCommand::kErase:
                return "blank";
        }
    }
    if (status == kExitDifferent && command == ManyCommand::kVerify) {
        return "different";
    }
    if (status == kExitInterrupted) {
        return "interrupted";
    }
    return "failed";
}

int WorstStatus(std::span<const int> statuses) {
    // Ranked by what happened to the chips, worst first: a port stopped half-way
    // (9); one whose process ended without telling or that failed outright (1, and
    // any status counterctl does not give); one whose chip gave an answer of no list
    // or whose session broke off, the chip left anyhow (8, 6); whose chip failed while
    // written (5); whose chip answered but was not changed (7, 4); one no chip
    // answered on or that was not run (3, 2); verify's answers that the chip cannot
    // say or does not hold the image (11, 10); chips written and verified whose result
    // stdout or the log did not take (12); then success (0). A number's size says
    // nothing: 12 beside a 5 must not say that every chip was written.
    static constexpr int kBestFirst[] = {
        kExitOk,       kExitUnreported, kExitDifferent,  kExitNoReadBack, kExitUsage,
        kExitLink,     kExitTarget,     kExitBusy,       kExitProgram,    kExitTimeout,
        kExitUnlisted, kExitFailure,    kExitInterrupted};
    const auto rank = [](int status) {
        const auto* const at = std::find(std::begin(kBestFirst), std::end(kBestFirst), status);
        // A status of no list is as unknown as a process that ended without one.
        return at == std::end(kBestFirst) ? static_cast<std::ptrdiff_t>(std::size(kBestFirst)) - 2
                                          : at - std::begin(kBestFirst);
    };
    int worst = kExitOk;
    for (const int status : statuses) {
        if (rank(status) > rank(worst)) {
            worst = status;
        }
    }
    return worst;
}

std::string WindowsAbnormalEnd(std::uint32_t code) {
    // A program's own exit status fits a byte; the codes above are the system's
    // (NTSTATUS) for a process that an exception or TerminateProcess ended.
    if (code <= 0xFF) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "ended with 0x%08X", static_cast<unsigned>(code));
    return text;
}

namespace {

using Clock = std::chrono::steady_clock;

// The children being run, for the stop signals' handler: set before it is
// installed, cleared after it is gone.
std::atomic<PortRun*> signalledRuns{nullptr};
std::atomic<std::size_t> signalledCount{0};
// The stop signal that came, 0 before one did: no child is started after it.
std::atomic<int> stopSignal{0};

void OnStopSignal(int signal) {
    stopSignal.store(signal);
    if (!PassedOn(signal)) {
        return;
    }
    PortRun* runs = signalledRuns.load();
    const std::size_t count = signalledCount.load();
    for (std::size_t i = 0; runs != nullptr && i < count; ++i) {
        if (SpawnedChild* child = runs[i].child.get()) {
            child->Forward(signal);
        }
    }
}

// The table the user reads once every port has ended (also what a script on
// stdout parses): a header and one row a port.
std::string SummaryTable(ManyCommand command, const std::vector<PortRun>& runs) {
    std::vector<std::vector<std::string>> rows{{"port", "chip", "result", "status", "time"}};
    for (const PortRun& run : runs) {
        rows.push_back({Printable(run.port), run.fields.chip ? Printable(*run.fields.chip) : "-",
                        Printable(ResultOf(command, run)), std::to_string(run.status),
                        Seconds(run.seconds, 1) + " s"});
    }
    return TableText(rows);
}

std::string SummaryObject(ManyCommand command, const std::vector<PortRun>& runs, int worst) {
    Json ports = Json::array();
    for (const PortRun& run : runs) {
        ports.push_back({{"port", run.port},
                         {"chip", run.fields.chip ? Json(*run.fields.chip) : Json(nullptr)},
                         {"result", ResultOf(command, run)},
                         {"status", run.status},
                         {"seconds", run.seconds}});
    }
    const Json summary = {{"command", CommandName(command)}, {"ports", ports}, {"status", worst}};
    return JsonText({{"summary", summary}}) + '\n';
}

// The ports' lines on stderr: on a terminal one line a port redrawn in place under
// the notes; elsewhere every child line as it comes, after its port.
class PortLines {
  public:
    PortLines(ManyCommand command, std::vector<PortRun>& runs, bool terminal)
        : command_(command), runs_(runs), terminal_(terminal) {
        for (const PortRun& run : runs_) {
            width_ = std::max(width_, Printable(run.port).size());
        }
    }

    // A child's phase or progress line: drawn in the port's line on a terminal,
    // else passed on like any other.
    void Progress(const PortRun& run, std::string_view line) {
        if (!terminal_) {
            PrintAbove(run, line);
        }
    }

    // A line to show as it is, after its port: above the block on a terminal.
    void PrintAbove(const PortRun& run, std::string_view line) {
        std::string text = Printable(run.port) + ": " + Printable(line);
        if (terminal_) {
            MoveToFirstLine();
            text += "\x1b[K";
        }
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
    }

    void Draw() {
        if (!terminal_) {
            return;
        }
        MoveToFirstLine();
        std::string block;
        for (const PortRun& run : runs_) {
            block += Line(run) + "\x1b[K\n";
        }
        std::fwrite(block.data(), 1, block.size(), stderr);
        std::fflush(stderr);
        drawn_ = runs_.size();
    }

  private:
    // Back to the block's first line, so what follows writes over it.
    void MoveToFirstLine() {
        if (drawn_ > 0) {
            const std::string up = "\r\x1b[" + std::to_string(drawn_) + "A";
            std::fwrite(up.data(), 1, up.size(), stderr);
            drawn_ = 0;
        }
    }

    std::string Line(const PortRun& run) const {
        constexpr int kWidth = 20;
        const int percent = run.ended && run.status == kExitOk ? 100 : run.percent;
        std::string line = Padded(Printable(run.port), width_ + 2);
        line += Padded(run.ended ? Printable(ResultOf(command_, run)) : run.phase, 12);
        line += "[" + BarText(percent, kWidth) + "] ";
        char number[8];
        std::snprintf(number, sizeof number, "%3d%%", percent);
        line += number;
        line += "  ";
        if (run.ended) {
            line += Seconds(run.seconds, 1) + " s";
            if (run.status != kExitOk) {
                line += ", status " + std::to_string(run.status);
            }
        } else {
            line += TimeLeft(run);
        }
        return line;
    }

    static std::string TimeLeft(const PortRun& run) {
        if (!run.progressSince || run.total == 0 || run.done <= run.progressFrom) {
            return TimeLeftText(std::nullopt);
        }
        if (run.done >= run.total) {
            return TimeLeftText(0.0);
        }
        const double elapsed =
            std::chrono::duration<double>(Clock::now() - *run.progressSince).count();
        const double rate = (run.done - run.progressFrom) / std::max(elapsed, 1e-3);
        return TimeLeftText((run.total - run.done) / rate);
    }

    const ManyCommand command_;
    std::vector<PortRun>& runs_;
    const bool terminal_;
    std::size_t width_ = 0;
    std::size_t drawn_ = 0;
};

bool IsStopSignal(int signal) {
#if defined(_WIN32)
    return signal == SIGINT || signal == SIGTERM;
#else
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
#endif
}

// A line of the child's stdout: an event drawn on the board (and its words shown
// off a terminal), a note shown above it, or the record.
void TakeMessage(PortRun& run, const std::string& line, PortLines& lines) {
    const std::optional<ChildEvent> said = RecordOrEvent(run, line);
    if (!said) {
        return;
    }
    const ChildEvent& event = *said;
    switch (event.kind) {
        case ChildEvent::Kind::kPhase:
            run.phase = event.phase;
            break;
        case ChildEvent::Kind::kProgress:
            if (!run.progressSince) {
                run.progressSince = Clock::now();
                run.progressFrom = event.done;
            }
            run.percent = event.percent;
            run.done = event.done;
            run.total = event.total;
            break;
        case ChildEvent::Kind::kNote:
            lines.PrintAbove(run, event.line);
            return;
    }
    lines.Progress(run, event.line);
}

}  // namespace

const char* CommandName(ManyCommand command) {
    switch (command) {
        case ManyCommand::kFlash:
            return "flash";
        case ManyCommand::kVerify:
            return "verify";
        case ManyCommand::kIdentify:
            return "identify";
        case ManyCommand::kErase:
            break;
    }
    return "erase";
}

// Reads one stream to its end, line by line; a last line without its end counts.
void ReadStream(SpawnedChild& child, SpawnedChild::Stream stream, std::size_t port,
                EventQueue& queue) {
    ChildLineAssembler assembler;
    std::vector<ChildLineAssembler::Line> lines;
    char buffer[4096];
    for (;;) {
        const std::size_t got = child.Read(stream, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        assembler.Feed(std::string_view(buffer, got), lines);
        for (ChildLineAssembler::Line& line : lines) {
            queue.Push({port, stream, false, std::move(line.text), line.cut});
        }
        lines.clear();
    }
    assembler.Finish(lines);
    for (ChildLineAssembler::Line& line : lines) {
        queue.Push({port, stream, false, std::move(line.text), line.cut});
    }
    queue.Push({port, stream, true, {}});
}

// Whether a stop signal is passed on to the children. SIGINT is: Ctrl-C at a terminal
// reaches them already (a second one only says the same stop again), but one sent to
// this process alone (kill, a supervisor, an IDE's stop button) reaches them only
// this way. On Windows Ctrl-C and Ctrl-Break reach every process of the console, and
// passing a signal on there ends the child outright.
bool PassedOn(int signal) {
#if defined(_WIN32)
    return signal != SIGINT && signal != SIGBREAK;
#else
    (void)signal;
    return true;
#endif
}

std::string Seconds(double seconds, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
}

std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

std::string ResultOf(ManyCommand command, const PortRun& run) {
    return run.fields.result ? *run.fields.result : ResultOfStatus(command, run.status);
}

std::string TableText(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += c + 1 == row.size() ? row[c] : Padded(row[c], widths[c] + 2);
        }
        out += line + '\n';
    }
    return out;
}

namespace {

// The parent's own record of a port whose child's record cannot stand, with the keys
// every record has and how as its message; without its line end.
std::string ParentRecordLine(ManyCommand command, const RecordTags& tags, const PortRun& run,
                             const std::string& how, const std::optional<StationRecord>& station) {
    AttemptRecord record;
    record.started = run.startedAt;
    record.host = HostName();
    record.port = run.port;
    const std::string linkString = LinkStringOfPort(run.port);
    record.resolved = linkString.rfind("serial:", 0) == 0 ? linkString.substr(7) : linkString;
    record.command = CommandName(command);
    record.refused = true;  // no code came, and no phase the parent can vouch for
    record.message = how;
    record.status = run.status;
    record.result = ResultOfStatus(command, run.status);
    record.seconds = run.seconds;
    record.version = ToolVersion();
    record.tags = tags;
    record.station = station;
    std::string line = AttemptRecordLine(record);
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

}  // namespace

// A port's end weighed with what its child said: no port is written unless its child
// both said so and ended so. A child without a record, or whose record and exit
// status disagree, may have stopped anywhere, so the parent's own record takes its
// place, with the keys every record has and what ended the child as its message.
std::string SettleEnd(ManyCommand command, const RecordTags& tags, PortRun& run, int waited,
                      const std::string& ending, int signal,
                      const std::optional<StationRecord>& station) {
    std::string how = ending;
    if (waited < 0) {
        run.status = IsStopSignal(signal) ? kExitInterrupted : kExitFailure;
    } else {
        run.status = waited;
    }
    if (!run.record.empty()) {
        // 12 is the child's own word that its record holds and only the log or stdout
        // failed after it.
        const std::optional<int> said = run.fields.status;
        if (how.empty() && (!said || *said == run.status || run.status == kExitUnreported)) {
            return {};
        }
        if (how.empty()) {
            const int statuses[] = {*said, run.status};
            run.status = WorstStatus(statuses);
            how = "ended with status " + std::to_string(waited) + " after a record with status " +
                  std::to_string(*said);
        }
    } else if (how.empty()) {
        how = "ended with status " + std::to_string(waited) + " and no record";
        if (run.status == kExitOk) {
            run.status = kExitFailure;
        }
    }
    const std::optional<std::string> chip = run.fields.chip;
    const std::string line = ParentRecordLine(command, tags, run, how, station);
    run.record = line;
    run.fields = ReadChildRecord(line);
    run.fields.chip = chip;
    return how;
}

// The ports in the order given, each unique, every "all" replaced; or the command
// ends here with the refusal.
std::vector<std::string> ChoosePorts(const std::vector<std::string>& given, double wait) {
    std::vector<std::string> bridges;
    if (std::find(given.begin(), given.end(), "all") != given.end()) {
        // --wait covers a bench whose units are powered after the command starts: the
        // bridges found once the first appears are the ones taken.
        const Clock::time_point deadline =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
        bool saidWaiting = false;
        link::SerialPortList list = link::ListSerialPorts();
        while (list.error.empty() && BridgePorts(list.ports).empty() && Clock::now() < deadline &&
               !StopRequested()) {
            if (!saidWaiting) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g", wait);
                Note(std::string("waiting up to ") + seconds + " s for a bridge (" +
                     hex::Digits(kBridgeVendorId, 4) + ":" + hex::Digits(kBridgeProductId, 4) +
                     ")");
                saidWaiting = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            list = link::ListSerialPorts();
        }
        if (!list.error.empty()) {
            Error("-p all: cannot list the serial ports: " + list.error);
            Exit(kExitLink);
        }
        bridges = BridgePorts(list.ports);
        if (bridges.empty()) {
            Error("-p all: no bridge found: no serial port has the USB id " +
                  hex::Digits(kBridgeVendorId, 4) + ":" + hex::Digits(kBridgeProductId, 4) +
                  "; plug the bridges in, or name each port with -p PORT");
            Error(kPortHint);
            Exit(kExitLink);
        }
    }
    std::vector<std::string> ports = ExpandPorts(given, bridges);
    std::vector<std::string> identities;
    for (const std::string& port : ports) {
        // auto is the one bridge it would choose, so naming that bridge too is twice.
        if (LinkStringOfPort(port) == "auto") {
            const link::PortChoice choice = link::ChooseBridgePort(
                link::ListSerialPorts().ports, kBridgeVendorId, kBridgeProductId);
            if (choice.status == link::LinkStatus::Ok) {
                identities.push_back(PortIdentity(choice.path));
                continue;
            }
        }
        identities.push_back(PortIdentity(port));
    }
    if (const auto repeated = FirstRepeated(identities)) {
        const std::string& first = ports[repeated->first];
        const std::string& again = ports[repeated->second];
        Error("the port '" + first + "' is named twice" +
              (first == again ? std::string() : " (again as '" + again + "')") +
              "; give each port once");
        Exit(kExitUsage);
    }
    return ports;
}

std::optional<ChildEvent> RecordOrEvent(PortRun& run, const std::string& line) {
    ChildMessage message = ReadChildMessage(line);
    if (message.record) {
        run.record = line;
        run.fields = *message.record;
        return std::nullopt;
    }
    return std::move(message.event);
}

bool WroteRecord(const std::string& record) {
    try {
        WriteOut(record + '\n');
        FlushOut();
        return true;
    } catch (...) {
        return false;
    }
}

bool WroteSum(const std::string& text) {
    try {
        WriteOut(text);
        FlushOut();
        return true;
    } catch (const CLI::RuntimeError& end) {
        if (end.get_exit_code() == kExitOk) {
            throw;  // a stop signal broke the write off
        }
        return false;
    }
}

void RunOnManyPorts(ManyCommand command, const std::vector<std::string>& given, bool json,
                    double wait, const RecordTags& tags) {
    RunOnManyPorts(command, given, json, wait, tags, OwnProgram(), OwnArguments());
}

namespace {

// One run on several ports: the children started one after another, their messages
// followed until every one has ended, and the sum.
class ManyPortsRun {
  public:
    // The lines take their width from the ports, so the runs come first.
    ManyPortsRun(ManyCommand command, const std::vector<std::string>& ports, bool json,
                 RecordTags tags)
        : command_(command),
          json_(json),
          tags_(std::move(tags)),
          runs_(RunsOf(ports)),
          lines_(command, runs_, !Quiet() && isatty(STDERR_FILENO) == 1) {}

    ~ManyPortsRun() {
        for (std::thread& reader : readers_) {
            if (reader.joinable()) {
                reader.join();
            }
        }
    }

    ManyPortsRun(const ManyPortsRun&) = delete;
    ManyPortsRun& operator=(const ManyPortsRun&) = delete;

    // Starts every port's child and follows them to their end, the stop signals
    // passed on to them meanwhile.
    void Run(const std::string& program, const std::vector<std::string>& arguments) {
        signalledRuns.store(runs_.data());
        signalledCount.store(0);
        {
            const StopSignals signals(OnStopSignal, StopSignals::kRestartCalls);
            Start(program, arguments);
            Follow();
        }
        signalledCount.store(0);
        signalledRuns.store(nullptr);
        for (std::thread& reader : readers_) {
            reader.join();
        }
    }

    // The summary on stdout, and the worst port's status as the command's.
    void Sum() {
        std::vector<int> statuses;
        for (const PortRun& run : runs_) {
            statuses.push_back(run.status);
        }
        // The chips were done whatever stdout takes: a record or a summary it refused
        // leaves every port's status, with 12 in place of success.
        if (outFailed_) {
            statuses.push_back(kExitUnreported);
        }
        int worst = WorstStatus(statuses);
        if (!outFailed_ && !WroteSum(json_ ? SummaryObject(command_, runs_, worst)
                                           : SummaryTable(command_, runs_))) {
            statuses.push_back(kExitUnreported);
            worst = WorstStatus(statuses);
        }
        if (worst != kExitOk) {
            Exit(worst);
        }
    }

  private:
    static std::vector<PortRun> RunsOf(const std::vector<std::string>& ports) {
        std::vector<PortRun> runs(ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i) {
            runs[i].port = ports[i];
        }
        return runs;
    }

    void Start(const std::string& program, const std::vector<std::string>& arguments) {
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            PortRun& run = runs_[i];
            run.started = Clock::now();
            run.startedAt = std::chrono::system_clock::now();
            if (const int signal = stopSignal.load(); signal != 0) {
                // Stopped before its turn: the unit is not touched.
                run.ended = true;
                run.streamsOpen = 0;
                SettleEnd(command_, tags_, run, -1, "not started: stopped before its turn", signal);
                continue;
            }
            // The child's command line is the parent's own; its one port comes beside it.
            run.child = Spawn(program, arguments, {{kChildPortVariable, run.port}}, run.startError);
            if (!run.child) {
                run.ended = true;
                run.streamsOpen = 0;
                SettleEnd(command_, tags_, run, -1,
                          "cannot start " + program + ": " + run.startError, 0);
                continue;
            }
            signalledCount.store(i + 1);
            // A stop that came while this child was started did not reach it.
            if (const int signal = stopSignal.load(); signal != 0 && PassedOn(signal)) {
                run.child->Forward(signal);
            }
            for (const auto stream : {SpawnedChild::Stream::kOut, SpawnedChild::Stream::kErr}) {
                readers_.emplace_back(ReadStream, std::ref(*run.child), stream, i,
                                      std::ref(queue_));
            }
            ++running_;
        }
        for (PortRun& run : runs_) {
            if (!run.startError.empty()) {
                lines_.PrintAbove(run,
                                  "counterctl: cannot start " + program + ": " + run.startError);
            }
        }
        lines_.Draw();
    }

    void Follow() {
        while (running_ > 0) {
            for (Event& event : queue_.Take(std::chrono::milliseconds(250))) {
                Take(event);
            }
            lines_.Draw();
            WriteRecords();
        }
        WriteRecords();
    }

    void Take(const Event& event) {
        PortRun& run = runs_[event.port];
        if (event.ended) {
            if (--run.streamsOpen == 0) {
                const int waited = run.child->Wait();
                run.seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
                const std::string how = SettleEnd(command_, tags_, run, waited, run.child->Ending(),
                                                  run.child->EndingSignal());
                if (!how.empty()) {
                    lines_.PrintAbove(run, "counterctl: " + how);
                }
                run.ended = true;
                --running_;
            }
        } else if (event.cut) {
            // Cut, it is neither a message nor a line of the child's own.
            if (event.stream == SpawnedChild::Stream::kErr) {
                lines_.PrintAbove(run, event.text);
            }
            lines_.PrintAbove(
                run, "counterctl: a line of more than " +
                         std::to_string(ChildLineAssembler::kMaxLine) +
                         " bytes came from this port's " +
                         (event.stream == SpawnedChild::Stream::kOut ? "stdout" : "stderr") +
                         "; the rest of it is dropped");
        } else if (event.stream == SpawnedChild::Stream::kOut) {
            TakeMessage(run, event.text, lines_);
        } else {
            // Never read: what a child says on stderr past its messages (a crash, the
            // runtime's own words) is shown as it is.
            lines_.PrintAbove(run, event.text);
        }
    }

    // Each port's record in the order the ports were given, as soon as it and every
    // port before it have ended. A stdout that fails has said so once; the children
    // still run to their end and the status says it too.
    void WriteRecords() {
        while (json_ && !outFailed_ && written_ < runs_.size() && runs_[written_].ended) {
            if (!runs_[written_].record.empty() && !WroteRecord(runs_[written_].record)) {
                outFailed_ = true;
            }
            ++written_;
        }
    }

    const ManyCommand command_;
    const bool json_;
    const RecordTags tags_;
    std::vector<PortRun> runs_;
    PortLines lines_;
    EventQueue queue_;
    std::vector<std::thread> readers_;
    std::size_t running_ = 0;
    std::size_t written_ = 0;
    bool outFailed_ = false;
};

}  // namespace

void RunOnManyPorts(ManyCommand command, const std::vector<std::string>& given, bool json,
                    double wait, const RecordTags& tags, const std::string& program,
                    const std::vector<std::string>& arguments) {
    const std::vector<std::string> ports = ChoosePorts(given, wait);
    if (program.empty() || arguments.empty()) {
        Error(
            "several ports at once need this program's own path and command line, which the "
            "system does not tell");
        Exit(kExitFailure);
    }
    ManyPortsRun run(command, ports, json, tags);
    run.Run(program, arguments);
    run.Sum();
}

}  // namespace counter::cli
