// SPDX-License-Identifier: MIT
// The unit record in JSON and the system calls behind it: the host's name, the UTC
// time and the appending log (O_APPEND on POSIX, FILE_APPEND_DATA on Windows, where
// either makes each write land whole at the end of the file).
#include "UnitRecord.h"

#if defined(_WIN32)
#include <windows.h>

#include "Unicode.h"
#include "WindowsErrorText.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Commands.h"
#include "Platform.h"

namespace counter::cli {
namespace {

// Turns a filled UnitRecord into one line of JSON and appends such lines to a log file.
// UnitRecordLine builds the text from small helpers for the chip, the image and the time, and
// UnitLog::Append sends it out in a single system call. The host name and the log exist twice, for
// Windows and for POSIX, with the same contract: failures come back as false with the reason kept
// in error_, and a handle_ of -1 means that no file is open. Open has to succeed before Append is
// called.
std::string Number(std::uint32_t value) {
    return std::to_string(value);
}

// A missing chip becomes a bare null rather than a left-out key, so the record keeps the same
// leading keys whether or not a chip answered.
std::string ChipJson(const std::optional<ChipRecord>& chip) {
    if (!chip) {
        return "null";
    }
    return "{\"name\": " + JsonString(chip->name) + ", \"capacity\": " + Number(chip->capacity) +
           ", \"blockSize\": " + Number(chip->blockSize) +
           ", \"identity\": " + JsonString(chip->identity) +
           ", \"protocolVersion\": " + Number(chip->protocolVersion) +
           ", \"maxBaud\": " + Number(chip->maxBaud) + "}";
}

std::string ImageJson(const std::optional<ImageRecord>& image) {
    if (!image) {
        return "null";
    }
    // Four hex digits after 0x and the NUL take 7 bytes; the 16-bit checksum cannot need more.
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "0x%04X", static_cast<unsigned>(image->checksum));
    return "{\"path\": " + JsonString(image->path) + ", \"length\": " + Number(image->length) +
           ", \"checksum\": \"" + checksum + "\", \"sha256\": " + JsonString(image->sha256) + "}";
}

}  // namespace

std::string UnitRecordLine(const UnitRecord& record) {
    char code[8];
    std::snprintf(code, sizeof code, "\"0x%02X\"", static_cast<unsigned>(record.code));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", record.seconds);
    std::string out =
        "{\"time\": " + JsonString(UtcTime(record.started)) +
        ", \"host\": " + JsonString(record.host) + ", \"port\": " + JsonString(record.port) +
        ", \"resolved\": " + JsonString(record.resolved) +
        ", \"command\": " + JsonString(record.command) +
        ", \"attempt\": " + std::to_string(record.attempt) +
        ", \"chip\": " + ChipJson(record.chip) + ", \"image\": " + ImageJson(record.image) +
        ", \"baud\": " + Number(record.baud) + ", \"code\": " + (record.refused ? "null" : code) +
        ", \"message\": " + JsonString(record.message) +
        ", \"status\": " + std::to_string(record.status) +
        ", \"result\": " + JsonString(record.result) +
        ", \"phase\": " + (record.refused ? std::string("null") : JsonString(record.phase)) +
        ", \"seconds\": " + seconds + ", \"version\": " + JsonString(record.version);
    if (!record.where.empty()) {
        out += ", \"where\": " + JsonString(record.where);
    }
    if (!record.detail.empty()) {
        out += ", \"detail\": " + JsonString(record.detail);
    }
    if (record.verify) {
        out += ", \"blocksDiffering\": " + Number(record.verify->blocksDiffering) +
               ", \"firstDiffering\": " +
               (record.verify->firstDiffering ? JsonString(*record.verify->firstDiffering)
                                              : std::string("null")) +
               ", \"blockSize\": " + Number(record.verify->blockSize);
    }
    if (!record.format.empty()) {
        out += ", \"format\": " + JsonString(record.format);
    }
    if (!record.phases.empty()) {
        // Each phase once, where it first came: a phase told again (a second sync in one
        // attempt) says nothing new of the attempt.
        out += ", \"phases\": [";
        std::vector<std::string_view> listed;
        for (const std::string& phase : record.phases) {
            if (std::find(listed.begin(), listed.end(), phase) != listed.end()) {
                continue;
            }
            out += (listed.empty() ? "" : ", ") + JsonString(phase);
            listed.push_back(phase);
        }
        out += ']';
    }
    return out + "}\n";
}

std::string UtcTime(std::chrono::system_clock::time_point time) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
    // Whole seconds and the remainder are split by hand, since time_t has no room for the
    // milliseconds.
    auto whole = sinceEpoch.count() / 1000;
    auto millis = sinceEpoch.count() % 1000;
    // For -1 ms the division gives 0 and the remainder -1; the step below makes that second -1 and
    // 999 ms, so the text reads 1969-12-31T23:59:59.999Z.
    if (millis < 0) {  // before 1970: the division rounds towards zero
        millis += 1000;
        whole -= 1;
    }
    const std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
#if defined(_WIN32)
    // The Windows function takes the result first and the time second, the reverse of gmtime_r.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // A usual time takes 24 characters. The room covers the widest case too: seven ints of up to
    // 11 characters and seven separators make 84, and the NUL 85.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string ToolVersion() {
    return COUNTER_VERSION;
}

#if defined(_WIN32)

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    // Going in, size is the buffer's room with the NUL; coming back it is the name's length
    // without it, which is why the view below can use it directly.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &size) == 0) {
        return {};
    }
    return Utf8FromWide(std::wstring_view(name, size));
}

namespace {

std::string SystemErrorText(DWORD error) {
    const std::string words = WindowsErrorText(error);
    return words.empty() ? "error " + std::to_string(error) : words;
}

}  // namespace

UnitLog::~UnitLog() {
    if (IsOpen()) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool UnitLog::Open(const std::string& path) {
    const std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) {
        error_ = "the name is not UTF-8";
        return false;
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the
    // file as it is then, as O_APPEND does.
    const HANDLE file =
        CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error_ = SystemErrorText(GetLastError());
        return false;
    }
    // Kept as an integer so that the header does not need windows.h. INVALID_HANDLE_VALUE is -1,
    // the same value IsOpen takes for closed.
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool UnitLog::IsOpen() const {
    return handle_ != -1;
}

bool UnitLog::Append(std::string_view line) {
    DWORD written = 0;
    if (WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr) == 0) {
        error_ = SystemErrorText(GetLastError());
        return false;
    }
    if (written != line.size()) {
        // Cut off again, as on POSIX, through a handle that may set the end (the
        // appending one may not), and only while the part is still the file's end.
        const HANDLE file = reinterpret_cast<HANDLE>(handle_);
        LARGE_INTEGER end{};
        LARGE_INTEGER size{};
        const LARGE_INTEGER none{};
        bool cut = false;
        if (SetFilePointerEx(file, none, &end, FILE_CURRENT) != 0 &&
            GetFileSizeEx(file, &size) != 0 && size.QuadPart == end.QuadPart &&
            end.QuadPart >= written) {
            const HANDLE setter =
                ReOpenFile(file, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
            if (setter != INVALID_HANDLE_VALUE) {
                FILE_END_OF_FILE_INFO start{};
                start.EndOfFile.QuadPart = end.QuadPart - written;
                cut = SetFileInformationByHandle(setter, FileEndOfFileInfo, &start, sizeof start) !=
                      0;
                CloseHandle(setter);
            }
        }
        error_ = std::string("only part of the line was written") +
                 (cut ? "" : "; that part stays in the log");
        return false;
    }
    return true;
}

#else

std::string HostName() {
    // Zero-filled and passed one byte short, so the name ends in a NUL even if the system cuts it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

UnitLog::~UnitLog() {
    if (IsOpen()) {
        close(static_cast<int>(handle_));
    }
}

bool UnitLog::Open(const std::string& path) {
    // Where anyone may plant a file, a symlink or a FIFO there is not taken, as the
    // records of interrupted sessions refuse them.
    if (InSharedFolder(path)) {
        const int own = OpenOwnRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (own < 0) {
            error_ = errno == EPERM ? "in a folder that every user may write to, only a "
                                      "regular file of this user's is taken"
                                    : std::strerror(errno);
            return false;
        }
        handle_ = own;
        return true;
    }
    // Without O_NONBLOCK the open of a FIFO waits for a reader inside the kernel, where
    // no stop signal ends it; with it, a FIFO nobody reads fails at once with ENXIO.
    const int file =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (file < 0) {
        const int failure = errno;
        struct stat info {};
        noReader_ = failure == ENXIO && stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
        error_ = std::strerror(failure);
        return false;
    }
    // Once open, a write waits for a slow reader as it would for a slow disk.
    const int flags = fcntl(file, F_GETFL);
    if (flags >= 0) {
        fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
    }
    noReader_ = false;
    handle_ = file;
    return true;
}

bool UnitLog::IsOpen() const {
    return handle_ != -1;
}

bool UnitLog::Append(std::string_view line) {
    // One write: split into two, another process's line could land between them.
    ssize_t written = -1;
    do {
        written = write(static_cast<int>(handle_), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (static_cast<std::size_t>(written) != line.size()) {
        // The part written is cut off again, or the next record (this process's or
        // another's) would be glued onto it and a reader of lines lose both. Only while
        // it is still the file's end: a record another process appended since stays whole.
        const off_t end = lseek(static_cast<int>(handle_), 0, SEEK_CUR);
        struct stat info {};
        const bool regular = fstat(static_cast<int>(handle_), &info) == 0 && S_ISREG(info.st_mode);
        const bool cut = regular && end >= written && info.st_size == end &&
                         ftruncate(static_cast<int>(handle_), end - written) == 0;
        error_ = std::string("only part of the line was written (the disk is full?)") +
                 (regular && !cut ? "; that part stays in the log" : "");
        return false;
    }
    return true;
}

#endif

}  // namespace counter::cli
