// SPDX-License-Identifier: MIT
// What counterctl needs from the system beyond standard C++, in one place: the
// command line, files and the environment in UTF-8 (wide on Windows, so any path
// the loader takes reaches it whole), raw standard streams, and the stop signals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace counter::cli {

// The arguments as UTF-8. On Windows they come from the wide command line, since
// argv holds them in the ANSI code page.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Standard output and error take bytes as they are (no LF to CR LF on Windows), so
// the output is the same on every system.
void UseRawStandardStreams();

// The path named by UTF-8 text (on POSIX the bytes as they are).
std::filesystem::path PathFromUtf8(const std::string& text);

// fopen of a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);

// Creates a new file for writing in path's folder, named after path with a unique
// end ("FILE.part-1a2b3c4d"), that no other file had; nullptr with errno set when
// none can be made. created gets its path. Whatever is at a name already (a file, a
// symlink, dangling or not, a FIFO) is never opened, followed or written: the next
// try takes another name.
std::FILE* CreateFileBeside(const std::filesystem::path& path, std::filesystem::path& created);

// What a test puts in place of the system at the file written beside: the number each
// try of CreateFileBeside names the file after (so that a test can plant something at
// that name first), and the sync and close of that file at ReplacingFile::Commit (so
// that a test can make them fail; it must close the file, and give 0 or the errno).
// Empty, as outside the tests: a random number, fsync and fclose.
struct BesideFileSeams {
    std::function<std::uint32_t()> partNumber;
    std::function<int(std::FILE* file)> syncAndClose;
};
BesideFileSeams& BesideFileSeamsForTests();

// The file a command writes its whole output to (read's FILE, monitor's --record),
// so that it is replaced whole or not at all and stays what it was. A regular file
// (or a new one) gets a file written beside it that is renamed over it at the end,
// with the old file's mode; a symlink is followed first, so the link stays a link
// and its target is replaced. A character device, a FIFO that a program reads and
// the standard streams (/dev/stdout) have no old contents to keep and are written in
// place. A folder, a block device and a FIFO that nobody reads are refused by Open,
// before anything else is done.
class ReplacingFile {
  public:
    explicit ReplacingFile(std::filesystem::path path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // 0, or the errno of the failure; Why() then says it in words ("cannot write: ...").
    int Open();
    std::FILE* File() const { return file_; }
    // Whether Open wrote nothing beside the file, the file itself being written.
    bool InPlace() const { return inPlace_; }
    // Closes the file and, when written beside, syncs it to the disk and renames it
    // into place; 0 or the errno of the failure (the old file is then as it was, and
    // the file beside it gone).
    int Commit();
    std::string Why() const;
    // Open failed on a FIFO because no program reads it.
    bool FifoUnread() const { return fifoUnread_; }

  private:
    int OpenInPlace();
    int OpenBeside(const std::filesystem::path& target, bool exists);

    std::filesystem::path path_;
    std::filesystem::path target_;  // the file the rename replaces
    std::filesystem::path beside_;
    std::FILE* file_ = nullptr;
    bool inPlace_ = false;
    bool fifoUnread_ = false;
    bool besideFailed_ = false;
    int error_ = 0;
    const char* refusal_ = nullptr;
};

#if !defined(_WIN32)
// Opens path (open(2)'s flags, and mode when it creates it) only when it is a regular
// file of this user's: a symlink at its place is not followed and a FIFO or device
// is not waited on. -1 with errno set otherwise (EPERM for a file that is there but
// not such a file). For the files counterctl keeps where other users can plant one.
int OpenOwnRegularFile(const std::filesystem::path& path, int flags, unsigned mode);

// Whether path's folder is one every user may write to and only the owner of a file
// remove it (sticky, like /tmp): a file there may be another user's plant.
bool InSharedFolder(const std::filesystem::path& path);
#endif

// Removes the file; safe in a signal handler (one system call, nothing allocated).
void RemoveFileNow(const std::filesystem::path& path);

// A write to a closed pipe fails with EPIPE instead of ending the process, so a
// reader that went away (flash 2>&1 | head -3) never cuts a flash short. No-op on
// Windows, which has no such signal.
void IgnoreBrokenPipe();

// Sets COUNTER_LINK for the libraries of this process.
void SetLinkString(const std::string& linkString);

// Sets the variable name for the libraries of this process and the processes it
// starts.
void SetEnvironmentValue(const char* name, const std::string& value);

// Runs handler on SIGINT, SIGTERM and SIGHUP (a closed terminal; Ctrl-C and
// Ctrl-Break on Windows) while it lives; the old handlers come back with it.
class StopSignals {
  public:
    // With kRestartCalls a system call the signal interrupts goes on (SA_RESTART).
    enum Calls { kInterruptCalls, kRestartCalls };
    explicit StopSignals(void (*handler)(int), Calls calls = kInterruptCalls);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace counter::cli
