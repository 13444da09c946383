// SPDX-License-Identifier: MIT
// Time from process start to the first painted window, and the peak memory of that
// run, for counter-updater's main window beside an empty Qt dialog of the same size.
// Each iteration starts both as child processes in turn (gui_bench_window) and the
// counters report the medians and their ratios; the goal is at most 1.5 times the
// bare window in both. Without a display the children use the offscreen platform;
// run the benchmark under xvfb-run to include an X server.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildRun {
    double seconds = 0;  // spawn to "painted"
    double peakMiB = 0;  // the child's peak resident set
    bool ok = false;
};

ChildRun RunChild(const char* mode) {
    ChildRun run;
    int out[2];
    if (pipe(out) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = COUNTER_WINDOW_CHILD;
    std::string modeArg = mode;
    char* argv[] = {path.data(), modeArg.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    std::string seen;
    char buffer[64];
    while (seen.find("painted") == std::string::npos) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    const auto painted = std::chrono::steady_clock::now();
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(painted - start).count();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    run.ok =
        seen.find("painted") != std::string::npos && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_StartToFirstPaint(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Warm the file cache so neither side pays for the first read of the libraries.
    RunChild("bare");
    RunChild("updater");
    std::vector<double> bareTime, updaterTime, bareMemory, updaterMemory;
    for (auto _ : state) {
        const ChildRun bare = RunChild("bare");
        const ChildRun updater = RunChild("updater");
        if (!bare.ok || !updater.ok) {
            state.SkipWithError("a child window did not paint or did not end cleanly");
            return;
        }
        state.SetIterationTime(updater.seconds);
        bareTime.push_back(bare.seconds);
        updaterTime.push_back(updater.seconds);
        bareMemory.push_back(bare.peakMiB);
        updaterMemory.push_back(updater.peakMiB);
    }
    state.counters["bare_ms"] = Median(bareTime) * 1000;
    state.counters["updater_ms"] = Median(updaterTime) * 1000;
    state.counters["time_ratio"] = Median(updaterTime) / Median(bareTime);
    state.counters["bare_MiB"] = Median(bareMemory);
    state.counters["updater_MiB"] = Median(updaterMemory);
    state.counters["memory_ratio"] = Median(updaterMemory) / Median(bareMemory);
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
