// SPDX-License-Identifier: MIT
// counterctl chips and flash: the ISP library's chip table, and the download page's
// update from the command line over the same logic (RunChipUpdate) and library.
// The link is the library's own choice, COUNTER_LINK. Progress and diagnostics go
// to stderr, the result to stdout (success) or stderr (failure).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChipUpdate.h"
#include "Commands.h"
#include "FirmwareImage.h"
#include "TargetChip.h"
#include "TextTable.h"

namespace counter::cli {
namespace {

// One exit status per class of failure, so scripts can tell them apart.
constexpr int kExitLink = 3;      // 0xE9, 0xEA
constexpr int kExitTarget = 4;    // 0xE1 .. 0xE4, or no chip table
constexpr int kExitProgram = 5;   // 0xE7, 0xE8
constexpr int kExitTimeout = 6;   // 0xE5
constexpr int kExitBusy = 7;      // 0xEB
constexpr int kExitUnlisted = 8;  // a result code without a message

constexpr const char* kFlashFooter =
    "COUNTER_LINK chooses the link: unset or auto (the bridge's serial port), serial:PATH,\n"
    "or sim (the simulated counter; COUNTER_SIM_FLASH, COUNTER_SIM_SPEED and\n"
    "COUNTER_SIM_FAULT shape it).\n"
    "\n"
    "Exit status:\n"
    "  0  the image was written and verified\n"
    "  1  the file could not be loaded (nothing was sent)\n"
    "  2  wrong command line\n"
    "  3  the bridge link could not be opened or set up (0xE9, 0xEA)\n"
    "  4  no chip answered, or not the target chip, or the rate does not suit it\n"
    "     (0xE1 .. 0xE4), or the ISP library has no chip table\n"
    "  5  erasing, programming or verifying failed (0xE7, 0xE8)\n"
    "  6  the chip stopped answering (0xE5)\n"
    "  7  another update is running (0xEB)\n"
    "  8  the library answered a code without a message";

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
            return kExitProgram;
        case UARTISP_ERR_TIMEOUT:
            return kExitTimeout;
        case UARTISP_ERR_BUSY:
            return kExitBusy;
        default:
            return kExitUnlisted;
    }
}

// Texts of the table end lines with CR LF, for message boxes; a terminal wants LF.
std::string TerminalText(std::u16string_view text) {
    std::string out = ToUtf8(text);
    std::string::size_type at = 0;
    while ((at = out.find("\r\n", at)) != std::string::npos) {
        out.erase(at, 1);
    }
    return out;
}

// Progress on stderr: a bar redrawn in place on a terminal, plain lines otherwise
// (logs, pipes). The message is kept for the caller to print with its code.
class TerminalView final : public UpdateView {
  public:
    TerminalView() : bar_(isatty(STDERR_FILENO) == 1) {}

    void SetProgress(int position) override {
        if (Quiet()) {
            return;
        }
        if (bar_) {
            constexpr int kWidth = 40;
            const int filled = position * kWidth / 100;
            std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                         std::string(kWidth - filled, '.').c_str(), position);
            std::fflush(stderr);
            drawn_ = true;
        } else if (position > printed_) {
            std::fprintf(stderr, "progress %d%%\n", position);
            printed_ = position;
        }
    }

    void ShowMessage(std::u16string_view text, bool error) override {
        message = TerminalText(text);
        messageIsError = error;
    }

    void Pace() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    // Ends the bar's line before anything else is printed.
    void Finish() {
        if (drawn_) {
            std::fputc('\n', stderr);
            drawn_ = false;
        }
    }

    std::string message;
    bool messageIsError = false;

  private:
    bool bar_;
    bool drawn_ = false;
    int printed_ = 0;  // plain lines start with the first step above 0
};

TargetChoice ChooseTargetOrExit(IspLibrary& isp) {
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    TargetChoice target = ChooseTargetChip(table, count);
    if (!target.ok) {
        std::fprintf(stderr, "counterctl: %s\n", target.error.c_str());
        throw CLI::RuntimeError(kExitTarget);
    }
    return target;
}

void Chips() {
    IspLibrary& isp = UartIspLibrary();
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    const TargetChoice target = ChooseTargetOrExit(isp);
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = table[i].name != nullptr ? table[i].name : "";
        out += std::to_string(i) + " " + name + " " + std::to_string(table[i].capacity);
        if (i == target.chipIndex) {
            out += " *";
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void Flash(const std::string& file) {
    LoadTextTable();
    IspLibrary& isp = UartIspLibrary();
    const TargetChoice target = ChooseTargetOrExit(isp);

    FirmwareImage image;
    const std::filesystem::path path(file);
    const LoadOutcome outcome = LoadFirmwareFile(image, path, target);
    if (!outcome.Ok()) {
        std::fprintf(stderr, "counterctl: %s\n", outcome.Describe(path).c_str());
        throw CLI::RuntimeError(kExitFailure);
    }
    if (!Quiet()) {
        std::fprintf(stderr, "counterctl: %s\n", outcome.Describe(path).c_str());
    }

    IspRequest request{};
    // The cell is written by the library's thread until it holds an end value; it
    // lives until RunChipUpdate has seen that value.
    auto cell = std::make_unique<std::uint8_t>(0);
    InitIspRequest(request, cell.get());
    SelectTargetChip(request, target);
    std::vector<std::uint8_t> requestImage;
    TerminalView view;
    const std::uint8_t code = RunChipUpdate(request, requestImage, image.bytes, isp, view);
    view.Finish();
    char codeText[8];
    std::snprintf(codeText, sizeof codeText, "0x%02X", static_cast<unsigned>(code));
    const int status = ExitStatusOf(code);
    if (status == kExitOk) {
        std::printf("%s (%s)\n", view.message.c_str(), codeText);
        return;
    }
    if (view.message.empty()) {
        std::fprintf(stderr, "counterctl: the ISP library answered %s, a code without a message\n",
                     codeText);
    } else {
        std::fprintf(stderr, "counterctl: %s (%s)\n", view.message.c_str(), codeText);
    }
    throw CLI::RuntimeError(status);
}

}  // namespace

void AddFlashCommands(CLI::App& app) {
    CLI::App* chips = app.add_subcommand(
        "chips", "List the ISP library's chip table: index, name, capacity; * marks the target");
    chips->callback([] { Chips(); });

    auto file = std::make_shared<std::string>();
    CLI::App* flash = app.add_subcommand(
        "flash", "Write a firmware image into the target chip, as the download page does");
    flash->add_option("FILE", *file, "Raw image or Intel HEX file (.hex)")->required();
    flash->footer(kFlashFooter);
    flash->callback([file] { Flash(*file); });
}

}  // namespace counter::cli
