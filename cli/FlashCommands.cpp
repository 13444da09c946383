// SPDX-License-Identifier: MIT
// counterctl chips, flash and identify: the ISP library's chip table, the download
// page's update from the command line over the same logic (RunChipUpdate) and
// library, and a dry run that only reads the chip's identity. Progress and
// diagnostics go to stderr, the result to stdout (success) or stderr (failure).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Attempts.h"
#include "BridgeId.h"
#include "ChipProgress.h"
#include "ChipUpdate.h"
#include "FirmwareImage.h"
#include "HexDigits.h"
#include "ImageSummary.h"
#include "LinkCommands.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "Sha256.h"
#include "TargetChip.h"
#include "Transports.h"
#include "UpdateMessages.h"

namespace counter::cli {

int ExitStatusOf(std::uint8_t outcome) {
    switch (outcome) {
        case UARTISP_OK:
            return kExitOk;
        case UARTISP_ERR_BRIDGE_LINK:
        case UARTISP_ERR_BRIDGE_MODE:
            return kExitLink;
        case UARTISP_ERR_NO_TARGET:
        case UARTISP_ERR_READ_INFO:
        case UARTISP_ERR_MODEL:
        case UARTISP_ERR_BAUD:
            return kExitTarget;
        case UARTISP_ERR_ERASE:
        case UARTISP_ERR_PROGRAM:
        case UARTISP_ERR_READ:
            return kExitProgram;
        case UARTISP_ERR_DIFFERENT:
            return kExitDifferent;
        case UARTISP_ERR_NO_READBACK:
            return kExitNoReadBack;
        case UARTISP_ERR_TIMEOUT:
            return kExitTimeout;
        case UARTISP_ERR_BUSY:
            return kExitBusy;
        default:
            return kExitUnlisted;
    }
}

// The message of a result code in the user's language, followed by the code.
std::string ResultLine(std::uint8_t code) {
    const std::string hexCode = hex::Prefixed(code, 2);
    if (const auto readBack = ReadBackResultText(code)) {
        return *readBack + " (" + hexCode + ")";
    }
    // A port another program holds: the bridge message would send the user to the
    // cable; the transport's words name the port and, where the system tells, the
    // program to close.
    if (code == UARTISP_ERR_BRIDGE_LINK && UARTISP_GetLastLinkCause() == UARTISP_LINK_BUSY) {
        if (const std::string detail = IspLastErrorDetail(); !detail.empty()) {
            return detail + " (" + hexCode + ")";
        }
    }
    const auto message = UpdateResultText(code, MessageLanguage());
    if (!message) {
        return "the ISP library answered " + hexCode + ", a code without a message";
    }
    // The message box's two lines make one line of a terminal's message.
    std::string text = TerminalText(message->text);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text + " (" + hexCode + ")";
}

// Reports a failed result on stderr, with the link's reason where there is one, and
// exits with the result's status.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port, const std::string& where) {
    Error(ResultLine(code));
    const bool busy =
        code == UARTISP_ERR_BRIDGE_LINK && UARTISP_GetLastLinkCause() == UARTISP_LINK_BUSY;
    const std::string detail = busy ? std::string() : IspLastErrorDetail();
    if (!detail.empty()) {
        // The transport's details name the device themselves: the port is said once.
        const std::string device = port.rfind("serial:", 0) == 0 ? port.substr(7) : port;
        Error(detail.rfind(device, 0) == 0 ? detail : port + ": " + detail);
    }
    if (code == UARTISP_ERR_BRIDGE_LINK && port == "auto") {
        Note(kPortHint);
    }
    if (!where.empty()) {
        Error(where);
    }
    Exit(ExitStatusOf(code));
}

std::function<std::uint8_t()> QuietProbe(const TargetChoice& target, std::uint32_t baudOption) {
    return [target, baudOption] {
        IspRequest request{};
        std::uint8_t cell = 0;
        InitIspRequest(request, &cell);
        SelectTargetChip(request, target);
        IspIdentity identity{};
        return AtChipRate(
            baudOption,
            [&](std::uint32_t baud) {
                request.baudRate = baud;
                return static_cast<std::uint8_t>(UARTISP_Identify(&request, &identity) & 0xFFu);
            },
            [](std::string_view) {});
    };
}

TargetChoice ChooseTargetOrExit(IspLibrary& isp) {
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    TargetChoice target = ChooseTargetChip(table, count);
    if (!target.Ok()) {
        Error(target.error);
        Exit(kExitTarget);
    }
    return target;
}

const char* PhaseName(std::uint32_t phase) {
    switch (phase) {
        case UARTISP_PHASE_CONNECTING:
            return "connecting";
        case UARTISP_PHASE_ERASING:
            return "erasing";
        case UARTISP_PHASE_PROGRAMMING:
            return "programming";
        case UARTISP_PHASE_VERIFYING:
            return "verifying";
        case UARTISP_PHASE_READING:
            return "reading";
        case UARTISP_PHASE_LEAVING:
            return "leaving";
        case UARTISP_PHASE_DONE:
            return "done";
        default:
            return "starting";
    }
}

std::optional<IspUpdateDetail> ReadUpdateDetail() {
    IspUpdateDetail detail{};
    if (UARTISP_GetUpdateDetail(&detail) != 0) {
        return std::nullopt;
    }
    return detail;
}

namespace {

// What the port resolves to now: the device behind a path (a udev link followed to
// its end), the bridge auto would choose, or the link string itself (sim).
std::string ResolvedPort() {
    const std::string linkString = link::LinkStringFromEnvironment();
    if (linkString == "auto") {
        const link::PortChoice choice = link::ChooseBridgePort(link::ListSerialPorts().ports,
                                                               kBridgeVendorId, kBridgeProductId);
        return choice.status == link::LinkStatus::Ok ? choice.path : linkString;
    }
    if (linkString.rfind("serial:", 0) == 0) {
        const std::string path = linkString.substr(7);
        std::error_code failed;
        const std::filesystem::path canonical =
            std::filesystem::weakly_canonical(PathFromUtf8(path), failed);
        const std::u8string text = canonical.u8string();
        return failed ? path : std::string(text.begin(), text.end());
    }
    return linkString;
}

std::optional<ChipRecord> LastChip() {
    IspIdentity identity{};
    if (UARTISP_GetLastIdentity(&identity) != 0) {
        return std::nullopt;
    }
    identity.name[sizeof identity.name - 1] = '\0';
    return ChipRecord{identity.name,
                      identity.capacity,
                      identity.blockSize,
                      hex::Spaced(identity.identity),
                      identity.protocolVersion,
                      identity.maxBaud};
}

// Writes text to stdout now; false with errno's reason when it did not all go out.
bool WriteOutNow(std::string_view text, std::string& why) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        const int error = errno;
        why = error != 0 ? std::strerror(error) : "write error";
        // Said here: the end of the command must not say it once more.
        std::clearerr(stdout);
        return false;
    }
    return true;
}

}  // namespace

std::uint32_t PhaseReachedValue(std::uint8_t code) {
    if (code == UARTISP_OK) {
        return UARTISP_PHASE_DONE;
    }
    const auto detail = ReadUpdateDetail();
    if (!detail || detail->phase == UARTISP_PHASE_IDLE || detail->phase == UARTISP_PHASE_DONE) {
        return UARTISP_PHASE_CONNECTING;
    }
    return detail->phase;
}

const char* PhaseReached(std::uint8_t code) {
    return PhaseName(PhaseReachedValue(code));
}

ImageRecord ImageRecordOf(const std::string& path, std::span<const std::uint8_t> bytes) {
    return {path, static_cast<std::uint32_t>(bytes.size()), ImageChecksum(bytes), Sha256Hex(bytes)};
}

UnitRun::UnitRun(std::string command, const std::string& portOption, const UnitOptions& unit,
                 bool json)
    : command_(std::move(command)),
      port_(portOption.empty() ? "auto" : portOption),
      json_(json),
      logPath_(unit.log) {
    if (!logPath_.empty() && !log_.Open(logPath_)) {
        Error(logPath_ + ": cannot open the log: " + log_.Error() + "; nothing was sent");
        Exit(kExitFailure);
    }
}

UnitRecord& UnitRun::Begin(int attempt) {
    std::optional<ImageRecord> image = std::move(record_.image);
    record_ = UnitRecord{};
    record_.started = std::chrono::system_clock::now();
    startedSteady_ = std::chrono::steady_clock::now();
    record_.host = HostName();
    record_.port = port_;
    record_.resolved = ResolvedPort();
    record_.command = command_;
    record_.attempt = attempt;
    record_.image = std::move(image);  // the same image every attempt
    record_.version = ToolVersion();
    return record_;
}

void UnitRun::End(std::uint8_t code, std::string result, std::uint32_t baud,
                  const std::string& where, std::string message) {
    record_.code = code;
    record_.status = ExitStatusOf(code);
    record_.message = message.empty() ? ResultLine(code) : std::move(message);
    record_.result = std::move(result);
    record_.phase = PhaseReached(code);
    record_.baud = baud;
    record_.chip = LastChip();
    record_.where = where;
    record_.detail = code == UARTISP_OK ? std::string() : IspLastErrorDetail();
    record_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady_).count();
}

void UnitRun::Log(bool changed) {
    if (!log_.IsOpen() || log_.Append(UnitRecordLine(record_))) {
        return;
    }
    if (json_) {
        std::string ignored;
        WriteOutNow(UnitRecordLine(record_), ignored);
    }
    Error(logPath_ + ": cannot write to the log: " + log_.Error() +
          (changed ? "; the chip was updated" : ""));
    Exit(changed ? kExitUnreported : (record_.status != kExitOk ? record_.status : kExitFailure));
}

void UnitRun::LogAndPrintNow() {
    const std::string line = UnitRecordLine(record_);
    if (log_.IsOpen() && !log_.Append(line)) {
        Error(logPath_ + ": cannot write to the log: " + log_.Error());
    }
    if (json_) {
        std::string ignored;
        WriteOutNow(line, ignored);
    }
}

void UnitRun::Succeeded(std::string_view text, bool changed) {
    const std::string line = json_ ? UnitRecordLine(record_) : std::string(text);
    if (!changed) {
        WriteOut(line);
        return;
    }
    std::string why;
    if (!WriteOutNow(line, why)) {
        Error("cannot write to standard output: " + why + "; the chip was updated");
        Exit(kExitUnreported);
    }
}

void UnitRun::Failed(const std::string& port) {
    if (json_) {
        WriteOut(UnitRecordLine(record_));
        FlushOut();
    }
    FailWith(record_.code, port, record_.where);
}

void UnitRun::Refused(std::string message) {
    std::optional<ImageRecord> image = std::move(record_.image);
    Begin(1);
    record_.image = std::move(image);
    record_.refused = true;
    record_.result = "refused";
    record_.status = kExitFailure;
    record_.message = std::move(message);
    record_.seconds = 0;
    if (log_.IsOpen() && !log_.Append(UnitRecordLine(record_))) {
        Error(logPath_ + ": cannot write to the log: " + log_.Error());
    }
    ExitWith(kExitFailure);
}

void UnitRun::ExitWith(int status) {
    if (json_) {
        WriteOut(UnitRecordLine(record_));
        FlushOut();
    }
    Exit(status);
}

namespace {

// Set by SIGINT, SIGTERM or SIGHUP while an update may run; read by the waiting
// thread.
std::atomic<int> interruptSignal{0};

// The library is told at once: its connect and erase run on the calling thread, and
// a stop it sees before the erase goes out leaves the chip as it was.
void OnInterrupt(int signal) {
    interruptSignal.store(signal);
    NoteStopRequested();
    UARTISP_Cancel();
}

// The library with the command's rate choice in its UpdateMCU: the first sync at
// the chip's own rate, the fallback said on the progress line's terms.
class RateChoosingIsp final : public IspLibrary {
  public:
    RateChoosingIsp(IspLibrary& isp, std::uint32_t baudOption, ChipProgress& view)
        : isp_(isp), baudOption_(baudOption), view_(view) {}

    std::uint32_t GetChipInfo(ChipInfo** table) override { return isp_.GetChipInfo(table); }

    std::uint32_t UpdateMCU(IspRequest* request) override {
        return AtChipRate(
            baudOption_,
            [this, request](std::uint32_t baud) {
                request->baudRate = baud;
                used_ = baud;
                view_.SetRate(baud);
                return static_cast<std::uint8_t>(isp_.UpdateMCU(request) & 0xFFu);
            },
            [this](std::string_view line) { view_.Say(line); });
    }

    // The rate of the last sync.
    std::uint32_t Used() const { return used_; }

  private:
    IspLibrary& isp_;
    const std::uint32_t baudOption_;
    ChipProgress& view_;
    std::uint32_t used_ = FirstRate(baudOption_);
};

}  // namespace

// Refusals of flash before the link opens: an empty image always, one the load
// warns about (cut short, no end-of-file record, HEX text in a raw file) unless
// --force.
void RefuseUnsafeImage(const LoadOutcome& outcome, const FirmwareImage& image,
                       const std::string& file, bool force, UnitRun& unit) {
    if (image.length == 0) {
        const std::string line = file + ": the image is empty; nothing to write";
        Error(line);
        unit.Refused(line);
    }
    const std::vector<std::string> warnings = LoadWarnings(outcome, image, file);
    if (force) {
        for (const std::string& warning : warnings) {
            Note("note: " + warning + "; --force writes it as loaded");
        }
        return;
    }
    if (!warnings.empty()) {
        for (const std::string& warning : warnings) {
            Error(file + ": " + warning);
        }
        Error("nothing was written; --force writes the image as loaded");
        unit.Current().image = ImageRecordOf(file, image.bytes);
        unit.Refused(file + ": " + warnings.front());
    }
}

void Chips(const ChipsOptions& options) {
    IspLibrary& isp = UartIspLibrary();
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    const TargetChoice target = ChooseTargetOrExit(isp);
    std::string out;
    if (options.json) {
        out += '[';
        for (std::uint32_t i = 0; i < count; ++i) {
            const char* name = table[i].name != nullptr ? table[i].name : "";
            out += (i == 0 ? "" : ", ");
            out += "{\"index\": " + std::to_string(i) + ", \"name\": " + JsonString(name) +
                   ", \"capacity\": " + std::to_string(table[i].capacity) +
                   ", \"target\": " + (i == target.chipIndex ? "true" : "false") + "}";
        }
        out += "]\n";
        WriteOut(out);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = table[i].name != nullptr ? table[i].name : "";
        out += std::to_string(i) + " " + name + " " + std::to_string(table[i].capacity);
        if (i == target.chipIndex) {
            out += " *";
        }
        out += '\n';
    }
    WriteOut(out);
}

namespace {

// flash --skip-same: what the chip holds, compared with the image before anything is
// written.
enum class SameCheck { kSame, kDifferent, kUnknown, kFailed };

struct CheckOutcome {
    SameCheck same;
    std::uint8_t code;
    std::uint32_t baud;  // the rate that answered, for the flash after it
    std::string where;
};

CheckOutcome CheckSame(const TargetChoice& target, const FirmwareImage& image,
                       std::uint32_t baudOption) {
    IspRequest request{};
    std::uint8_t cell = 0;
    InitIspRequest(request, &cell);
    SelectTargetChip(request, target);
    request.length = image.length;
    request.data = image.bytes.data();
    IspVerifyResult result{};
    const ChipCallOutcome outcome =
        RunWithProgress(baudOption, image.length, request,
                        [&](const IspRequest& r) { return UARTISP_Verify(&r, &result); });
    switch (outcome.code) {
        case UARTISP_OK:
            return {SameCheck::kSame, outcome.code, outcome.baud, ""};
        case UARTISP_ERR_DIFFERENT:
            return {SameCheck::kDifferent, outcome.code, outcome.baud, ""};
        case UARTISP_ERR_NO_READBACK:
            return {SameCheck::kUnknown, outcome.code, outcome.baud, ""};
        default:
            return {SameCheck::kFailed, outcome.code, outcome.baud, outcome.where};
    }
}

}  // namespace

void Flash(const FlashOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    // Installed first, so that an interrupt at any time after this is seen.
    // The library's own waits go on; the interrupt is acted on between two reads of
    // the status cell.
    const StopSignals stopSignals(OnInterrupt, StopSignals::kRestartCalls);
    IgnoreBrokenPipe();
    UnitRun unit("flash", options.port, options.unit, options.json);

    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);

    FirmwareImage image;
    const std::filesystem::path path = PathFromUtf8(options.file);
    // Loaded as it is, so that RefuseUnsafeImage names every doubt and --force can
    // overrule those it may.
    const LoadOutcome outcome = LoadFirmwareFile(image, path, target, LoadPurpose::Inspect);
    if (!outcome.Ok()) {
        const std::string line = LoadReportLine(outcome, path);
        Error(line);
        unit.Refused(line);
    }
    RefuseUnsafeImage(outcome, image, options.file, options.force, unit);
    Note(LoadReportLine(outcome, path));
    unit.Current().image = ImageRecordOf(options.file, image.bytes);
    if (interruptSignal.load() != 0) {
        Error("interrupted before the link was opened; the chip was not touched");
        Exit(kExitInterrupted);
    }

    bool skipped = false;
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            std::uint32_t baudOption = options.baud;
            if (options.skipSame) {
                const CheckOutcome check = CheckSame(target, image, options.baud);
                if (interruptSignal.load() != 0) {
                    unit.End(check.code, "interrupted", check.baud, "",
                             std::string("interrupted by ") + SignalName(interruptSignal.load()));
                    unit.Current().status = kExitInterrupted;
                    unit.LogAndPrintNow();
                    Error(std::string("interrupted by ") + SignalName(interruptSignal.load()) +
                          " while comparing; the chip was not changed");
                    std::fflush(stdout);
                    std::exit(kExitInterrupted);
                }
                if (check.same == SameCheck::kSame) {
                    skipped = true;
                    unit.End(UARTISP_OK, "skipped", check.baud, "", "already holds this image");
                    return {UARTISP_OK, UARTISP_PHASE_DONE, false, true};
                }
                if (check.same == SameCheck::kFailed) {
                    unit.End(check.code, "failed", check.baud, check.where);
                    return {check.code, PhaseReachedValue(check.code), false, false};
                }
                if (check.same == SameCheck::kUnknown) {
                    Note(
                        "note: this chip cannot be checked against the image (its bootloader "
                        "speaks protocol version 1); writing it");
                }
                // The chip answered at this rate: the update syncs there at once.
                baudOption = check.baud;
            }

            IspRequest request{};
            // The cell is written by the library's thread until it holds an end value;
            // it lives until RunChipUpdate has seen that value.
            auto cell = std::make_unique<std::uint8_t>(0);
            InitIspRequest(request, cell.get());
            SelectTargetChip(request, target);
            request.baudRate = FirstRate(baudOption);
            std::vector<std::uint8_t> requestImage;
            ChipProgress view(image.length, ChipProgress::Kind::kUpdate, &interruptSignal);
            RateChoosingIsp rateChoosing(isp, baudOption, view);
            view.OnInterrupted([&](std::uint32_t phase) {
                unit.End(UARTISP_ERR_BRIDGE_LINK, "interrupted", rateChoosing.Used(), "",
                         std::string("interrupted by ") + SignalName(interruptSignal.load()));
                unit.Current().status = kExitInterrupted;
                unit.Current().phase = PhaseName(phase);
                unit.LogAndPrintNow();
            });
            const std::uint8_t code =
                RunChipUpdate(request, requestImage, image.bytes, rateChoosing, view);
            if (code != UARTISP_OK && interruptSignal.load() != 0) {
                view.Interrupted();  // stopped by the interrupt while connecting or erasing
            }
            const std::string where = view.Finish(code);
            unit.End(code, code == UARTISP_OK ? "written" : "failed", rateChoosing.Used(), where);
            const std::uint32_t phase = PhaseReachedValue(code);
            return {code, phase, code == UARTISP_OK, false};
        },
        [&](int, const AttemptEnd& attemptEnd) { unit.Log(attemptEnd.writtenAndVerified); }, Note,
        QuietProbe(target, options.baud));
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    // The chip holds the image whatever becomes of the line that says so: a lost
    // stdout (flash > /dev/full) ends with its own status, since 1 means nothing was
    // sent.
    unit.Succeeded(skipped ? "already holds this image\n" : ResultLine(UARTISP_OK) + "\n",
                   !skipped);
}

void Identify(const IdentifyOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    UnitRun unit("identify", options.port, options.unit, options.json);
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);
    IspRequest request{};
    std::uint8_t cell = 0;
    InitIspRequest(request, &cell);
    SelectTargetChip(request, target);
    IspIdentity identity{};
    const AttemptEnd end = RunAttempts(
        options.unit, port,
        [&](int attempt) -> AttemptEnd {
            unit.Begin(attempt);
            std::uint32_t used = FirstRate(options.baud);
            const std::uint8_t code = AtChipRate(
                options.baud,
                [&](std::uint32_t baud) {
                    used = baud;
                    request.baudRate = baud;
                    return static_cast<std::uint8_t>(UARTISP_Identify(&request, &identity) & 0xFFu);
                },
                Note);
            identity.name[sizeof identity.name - 1] = '\0';
            unit.End(code, code == UARTISP_OK ? "identified" : "failed", used, "",
                     code == UARTISP_OK ? std::string("identified: ") + identity.name : "");
            return {code, PhaseReachedValue(code), false, false};
        },
        [&](int, const AttemptEnd&) { unit.Log(false); }, Note, QuietProbe(target, options.baud));
    if (end.code != UARTISP_OK) {
        unit.Failed(port);
    }
    identity.name[sizeof identity.name - 1] = '\0';
    const std::string bytes = hex::Spaced(identity.identity);
    unit.Succeeded(std::string("chip: ") + identity.name +
                   "\ncapacity: " + std::to_string(identity.capacity) +
                   "\nblock size: " + std::to_string(identity.blockSize) + "\nidentity: " + bytes +
                   "\nprotocol version: " + std::to_string(identity.protocolVersion) +
                   "\nmax baud: " + std::to_string(identity.maxBaud) + "\n");
}

}  // namespace counter::cli
