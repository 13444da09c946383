// SPDX-License-Identifier: MIT
// The Windows half of the suites' helpers: folders, files, the environment and
// bounded waits. Child programs, pseudo-terminals and the descriptor counts are
// POSIX things; the Windows suites reach counter-sim through Wine's COM ports from
// the build machine's side instead (tests/cli).
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "TestSupport.h"

namespace counter::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
    static std::atomic<unsigned> made{0};
    // The process id and a count keep parallel test processes apart; CreateDirectory
    // fails for a folder that is already there, so a leftover is never shared.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() /
            ("counter-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(made.fetch_add(1)) + "-" + std::to_string(GetTickCount64() % 100000));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
        }
    }
}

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
    out.close();
    return !out.fail();
}

bool WriteFile(const fs::path& path, std::span<const std::uint8_t> content) {
    return WriteFile(
        path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
        // An empty value removes the variable on Windows.
        _putenv_s(name, value ? value->c_str() : "");
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        _putenv_s(it->first.c_str(), it->second ? it->second->c_str() : "");
    }
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace counter::test
