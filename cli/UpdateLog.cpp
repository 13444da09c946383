// SPDX-License-Identifier: MIT
// The desktop tools' update log; see UpdateLog.h.
#include "UpdateLog.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "HexDigits.h"
#include "Platform.h"
#include "RecordParts.h"
#include "Unicode.h"
#include "UpdateMessages.h"

namespace counter::cli {
namespace {

bool IsSet(const char* value) {
    return value != nullptr && value[0] != '\0';
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// What the port resolved to, as far as the desktop can tell without choosing a
// bridge itself: the device behind a path (links followed), else the link string.
std::string ResolvedPort(const std::string& port) {
    if (port.rfind("serial:", 0) != 0) {
        return port;
    }
    const std::string path = port.substr(7);
    std::error_code failed;
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(PathFromUtf8(path), failed);
    return failed ? path : Utf8Of(canonical);
}

// The box's words on one line, then the code, as counterctl's result line has them.
std::string MessageOf(std::uint8_t code, Language language) {
    const std::string hexCode = hex::Prefixed(code, 2);
    const std::optional<UpdateMessage> message = UpdateResultText(code, language);
    if (!message) {
        return "the ISP library answered " + hexCode + ", a code without a message";
    }
    std::string text = ToUtf8(message->text);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text + " (" + hexCode + ")";
}

}  // namespace

std::string PosixUpdateLogFolder(const char* xdgStateHome, const char* home) {
    if (IsSet(xdgStateHome) && xdgStateHome[0] == '/') {
        return std::string(xdgStateHome) + "/counter-updater";
    }
    if (IsSet(home) && home[0] == '/') {
        return std::string(home) + "/.local/state/counter-updater";
    }
    return {};
}

std::string WindowsUpdateLogFolder(const char* localAppData) {
    if (!IsSet(localAppData)) {
        return {};
    }
    const std::string base = localAppData;
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive = base.size() >= 3 && base[1] == ':' && separator(base[2]);
    const bool share = base.size() >= 2 && separator(base[0]) && separator(base[1]);
    if (!drive && !share) {
        return {};
    }
    return base + (separator(base.back()) ? "" : "\\") + "counter-updater";
}

std::string DesktopPort(const char* counterLink) {
    return IsSet(counterLink) ? std::string(counterLink) : std::string("auto");
}

AttemptRecord DesktopUpdateRecord(const DesktopUpdate& update, IspLibrary& isp) {
    AttemptRecord record;
    record.started = update.started;
    record.host = HostName();
    record.port = update.port;
    record.resolved = ResolvedPort(update.port);
    record.command = "flash";
    record.attempt = 1;
    if (IspIdentity identity{}; isp.GetLastIdentity(&identity) == 0) {
        record.chip = ChipRecordOf(identity);
    }
    record.image = ImageRecordOf(update.imagePath, update.image);
    IspSessionReport report{};
    record.baud =
        isp.GetLastSession(&report) == 0 && report.rate != 0 ? report.rate : update.handshakeRate;
    record.code = update.code;
    record.message = MessageOf(update.code, update.language);
    record.status = ExitStatusOf(update.code);
    record.result = update.code == UARTISP_OK ? "written" : "failed";
    std::optional<IspUpdateDetail> detail;
    if (IspUpdateDetail read{}; isp.GetUpdateDetail(&read) == 0) {
        detail = read;
    }
    record.phase = PhaseName(PhaseReached(update.code, detail));
    record.seconds = update.seconds;
    record.version = update.version;
    if (update.code != UARTISP_OK) {
        if (detail && detail->phase != UARTISP_PHASE_IDLE && detail->phase != UARTISP_PHASE_DONE) {
            record.where = FailureWhere(*detail);
        }
        record.detail = isp.LastErrorDetail();
    }
    for (const std::uint32_t phase : update.phases) {
        record.phases.emplace_back(PhaseName(phase));
    }
    return record;
}

std::string MakeLogFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return "no folder is named for it";
    }
    std::error_code failed;
#if defined(_WIN32)
    std::filesystem::create_directories(folder, failed);
#else
    // Each missing folder made by hand: create_directories would give them the
    // umask's mode, which lets every user read the records.
    std::filesystem::path made;
    for (const std::filesystem::path& part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            failed = std::error_code(errno, std::generic_category());
            break;
        }
    }
#endif
    if (failed) {
        return Utf8Of(folder) + ": " + failed.message();
    }
    if (!std::filesystem::is_directory(folder, failed)) {
        return Utf8Of(folder) + ": not a folder";
    }
    return {};
}

std::filesystem::path UpdateLog::File() const {
    return folder_.empty() ? folder_ : folder_ / kUpdateLogName;
}

std::optional<std::string> UpdateLog::Append(const AttemptRecord& record) {
    std::string why = MakeLogFolder(folder_);
    if (why.empty()) {
        RecordLog log;
        if (!log.Open(Utf8Of(File())) || !log.Append(AttemptRecordLine(record))) {
            why = log.Error();
        }
    }
    if (why.empty() || failureSaid_) {
        return std::nullopt;
    }
    failureSaid_ = true;
    return why;
}

}  // namespace counter::cli
