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

#include "ChipProgress.h"
#include "ChipUpdate.h"
#include "FirmwareImage.h"
#include "HexDigits.h"
#include "LinkCommands.h"
#include "LoadWarnings.h"
#include "Platform.h"
#include "TargetChip.h"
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
    const auto message = UpdateResultText(code, MessageLanguage());
    if (!message) {
        return "the ISP library answered " + hexCode + ", a code without a message";
    }
    return TerminalText(message->text) + " (" + hexCode + ")";
}

// Reports a failed result on stderr, with the link's reason where there is one, and
// exits with the result's status.
[[noreturn]] void FailWith(std::uint8_t code, const std::string& port, const std::string& where) {
    Error(ResultLine(code));
    const std::string detail = IspLastErrorDetail();
    if (!detail.empty()) {
        Error(port + ": " + detail);
    }
    if (code == UARTISP_ERR_BRIDGE_LINK && port == "auto") {
        Note(kPortHint);
    }
    if (!where.empty()) {
        Error(where);
    }
    Exit(ExitStatusOf(code));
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

// Set by SIGINT, SIGTERM or SIGHUP while an update may run; read by the waiting
// thread.
std::atomic<int> interruptSignal{0};

// The library is told at once: its connect and erase run on the calling thread, and
// a stop it sees before the erase goes out leaves the chip as it was.
void OnInterrupt(int signal) {
    interruptSignal.store(signal);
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
                view_.SetRate(baud);
                return static_cast<std::uint8_t>(isp_.UpdateMCU(request) & 0xFFu);
            },
            [this](std::string_view line) { view_.Say(line); });
    }

  private:
    IspLibrary& isp_;
    const std::uint32_t baudOption_;
    ChipProgress& view_;
};

}  // namespace

// Refusals of flash before the link opens: an empty image always, one the load
// warns about (cut short, no end-of-file record, HEX text in a raw file) unless
// --force.
void RefuseUnsafeImage(const LoadOutcome& outcome, const FirmwareImage& image,
                       const std::string& file, bool force) {
    if (image.length == 0) {
        Error(file + ": the image is empty; nothing to write");
        Exit(kExitFailure);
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
        Exit(kExitFailure);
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

void Flash(const FlashOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    // Installed first, so that an interrupt at any time after this is seen.
    // The library's own waits go on; the interrupt is acted on between two reads of
    // the status cell.
    const StopSignals stopSignals(OnInterrupt, StopSignals::kRestartCalls);
    IgnoreBrokenPipe();

    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);

    FirmwareImage image;
    const std::filesystem::path path = PathFromUtf8(options.file);
    // Loaded as it is, so that RefuseUnsafeImage names every doubt and --force can
    // overrule those it may.
    const LoadOutcome outcome = LoadFirmwareFile(image, path, target, LoadPurpose::Inspect);
    if (!outcome.Ok()) {
        Error(LoadReportLine(outcome, path));
        Exit(kExitFailure);
    }
    RefuseUnsafeImage(outcome, image, options.file, options.force);
    Note(LoadReportLine(outcome, path));
    if (interruptSignal.load() != 0) {
        Error("interrupted before the link was opened; the chip was not touched");
        Exit(kExitInterrupted);
    }

    IspRequest request{};
    // The cell is written by the library's thread until it holds an end value; it
    // lives until RunChipUpdate has seen that value.
    auto cell = std::make_unique<std::uint8_t>(0);
    InitIspRequest(request, cell.get());
    SelectTargetChip(request, target);
    request.baudRate = FirstRate(options.baud);
    std::vector<std::uint8_t> requestImage;
    ChipProgress view(image.length, ChipProgress::Kind::kUpdate, &interruptSignal);
    RateChoosingIsp rateChoosing(isp, options.baud, view);
    const std::uint8_t code = RunChipUpdate(request, requestImage, image.bytes, rateChoosing, view);
    if (code != UARTISP_OK && interruptSignal.load() != 0) {
        view.Interrupted();  // stopped by the interrupt while connecting or erasing
    }
    const std::string where = view.Finish(code);
    if (code == UARTISP_OK) {
        // The chip holds the image whatever becomes of the line that says so, and
        // flash's status 1 means nothing was sent: a lost stdout (flash 2>&1 | head)
        // is said on stderr, as far as that still goes, and the status stays 0.
        const std::string line = ResultLine(code) + "\n";
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
            std::fflush(stdout) != 0) {
            const int error = errno;
            Error(std::string("cannot write to standard output: ") +
                  (error != 0 ? std::strerror(error) : "write error") + "; the chip was updated");
            std::clearerr(stdout);
        }
        return;
    }
    FailWith(code, port, where);
}

void Identify(const IdentifyOptions& options) {
    const std::string port = UsePort(options.port, PortUse::kChip);
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);
    IspRequest request{};
    std::uint8_t cell = 0;
    InitIspRequest(request, &cell);
    SelectTargetChip(request, target);
    IspIdentity identity{};
    const std::uint8_t code = AtChipRate(
        options.baud,
        [&](std::uint32_t baud) {
            request.baudRate = baud;
            return static_cast<std::uint8_t>(UARTISP_Identify(&request, &identity) & 0xFFu);
        },
        Note);
    if (code != UARTISP_OK) {
        FailWith(code, port);
    }
    identity.name[sizeof identity.name - 1] = '\0';
    const std::string bytes = hex::Spaced(identity.identity);
    if (options.json) {
        WriteOut("{\"chip\": " + JsonString(identity.name) +
                 ", \"capacity\": " + std::to_string(identity.capacity) + ", \"blockSize\": " +
                 std::to_string(identity.blockSize) + ", \"identity\": " + JsonString(bytes) +
                 ", \"protocolVersion\": " + std::to_string(identity.protocolVersion) +
                 ", \"maxBaud\": " + std::to_string(identity.maxBaud) + "}\n");
        return;
    }
    WriteOut(std::string("chip: ") + identity.name +
             "\ncapacity: " + std::to_string(identity.capacity) +
             "\nblock size: " + std::to_string(identity.blockSize) + "\nidentity: " + bytes +
             "\nprotocol version: " + std::to_string(identity.protocolVersion) +
             "\nmax baud: " + std::to_string(identity.maxBaud) + "\n");
}

}  // namespace counter::cli
