// SPDX-License-Identifier: MIT
// The Windows half of the suites' helpers: folders and the environment. Child
// programs, pseudo-terminals and the descriptor counts are POSIX things; the Windows
// suites reach counter-sim through Wine's COM ports from the build machine's side
// instead (tests/cli).
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>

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

}  // namespace counter::test
