// SPDX-License-Identifier: MIT
// The half of the suites' helpers that every platform shares: files, the removal of a
// temporary folder, shell quoting and bounded waits. TestSupportPosix.cpp and
// TestSupportWin.cpp hold what each system does its own way.
#include <fstream>
#include <iterator>
#include <thread>

#include "TestSupport.h"

namespace counter::test {

namespace fs = std::filesystem;

// Gives the suites their file helpers, shell quoting and a bounded wait. File errors never throw
// from the stream helpers: a failed read yields empty content and a failed write yields false.
// ReadBytes and the byte form of WriteFile go through their text counterparts, which open files in
// binary mode so that bytes pass unchanged. The destructor skips an empty path, the state of a
// folder that was never made.
TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

fs::path TempDir::Write(const fs::path& relative, std::string_view content) const {
    const fs::path path = path_ / relative;
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    WriteFile(path, content);
    return path;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool WriteFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write error that shows up only then is still caught by
    // fail().
    out.close();
    return !out.fail();
}

bool WriteFile(const fs::path& path, std::span<const std::uint8_t> content) {
    return WriteFile(
        path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string ShellQuote(const fs::path& path) {
    std::string quoted(1, '\'');
    for (const char c : path.string()) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a limit of 0 gets one try.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace counter::test
