// SPDX-License-Identifier: MIT
// counter-sim: the simulated counter on a pseudo-terminal. It prints the terminal's
// path on stdout and then serves the counter's end of the line there until it is
// stopped (SIGINT, SIGTERM) or its link vanishes (the vanish fault), so
// COUNTER_LINK=serial:PATH reaches it through the real serial code.
//
// counter-sim keeps the terminal's slave side open itself, in raw mode, so the
// display stream neither echoes nor meets line editing before a host opens it, and a
// host may close and reopen the port. Bytes a host leaves unread fill the terminal's
// buffer and are then dropped, as an unread UART drops them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SimCounter.h"
#include "SimOptions.h"
#include "TermiosRates.h"

namespace {

using counter::sim::SimClock;

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int) {
    stopSignal = 1;
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

bool OpenPty(Pty& pty, std::uint32_t baud) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        std::fprintf(stderr, "counter-sim: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return false;
    }
    std::array<char, 128> name{};
    if (ptsname_r(pty.master, name.data(), name.size()) != 0) {
        std::fprintf(stderr, "counter-sim: no name for the pseudo-terminal: %s\n",
                     std::strerror(errno));
        return false;
    }
    pty.path = name.data();
    pty.slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) {
        std::fprintf(stderr, "counter-sim: cannot open %s: %s\n", pty.path.c_str(),
                     std::strerror(errno));
        return false;
    }
    termios settings{};
    tcgetattr(pty.slave, &settings);
    cfmakeraw(&settings);
    const speed_t speed = counter::sim::TermiosSpeedOf(baud).value_or(B9600);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    tcsetattr(pty.slave, TCSANOW, &settings);
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    return true;
}

// The rate the host set on its end of the terminal.
std::uint32_t HostRate(int slave, std::uint32_t fallback) {
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) {
        return fallback;
    }
    return counter::sim::BaudOfTermiosSpeed(cfgetospeed(&settings)).value_or(fallback);
}

int Serve(const counter::sim::SimOptions& options,
          counter::sim::BootloaderOptions bootloaderOptions) {
    Pty pty;
    if (!OpenPty(pty, options.baud)) {
        return 1;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The path goes out only now, so whoever reads it may already stop us cleanly.
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    counter::sim::SimCounter counter(options, std::move(bootloaderOptions), SimClock::now());
    std::array<std::uint8_t, 256> buffer{};
    while (stopSignal == 0) {
        SimClock::time_point now = SimClock::now();
        if (counter.Vanished(now)) {
            break;
        }
        // A host that moved its line reads what the chip sends from then on at its
        // new rate, whether it sent anything since or not.
        counter.SetHostLineRate(HostRate(pty.slave, counter.HostLineRate()));
        for (;;) {
            const std::size_t n = counter.Take(now, buffer);
            if (n == 0) {
                break;
            }
            // A full terminal buffer means nobody reads: those bytes are lost.
            [[maybe_unused]] const ssize_t written = write(pty.master, buffer.data(), n);
        }
        const SimClock::time_point next = counter.NextArrival(now);
        timespec wait{1, 0};
        if (next - now < std::chrono::seconds(1)) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(next - now, SimClock::duration::zero()));
            wait.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(ns.count() % 1000000000);
        }
        pollfd poller{pty.master, POLLIN, 0};
        if (ppoll(&poller, 1, &wait, &waitMask) > 0 && (poller.revents & POLLIN) != 0) {
            // The rate is read after the bytes: a host sets its rate before it writes
            // at it, so the bytes of a host that moved its line and synced at once are
            // heard at the new rate.
            const ssize_t n = read(pty.master, buffer.data(), buffer.size());
            if (n > 0) {
                now = SimClock::now();
                counter.SetHostLineRate(HostRate(pty.slave, counter.HostLineRate()));
                counter.Receive(
                    std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), now);
            }
        }
    }
    close(pty.slave);
    close(pty.master);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "counter-sim: a simulated banknote counter on a pseudo-terminal. Prints the "
        "terminal's path, then sends the counter's display frames there and answers as "
        "its chip's ISP bootloader. COUNTER_SIM_SPEED and COUNTER_SIM_OPTIONS apply "
        "first, then --options, then the other flags.",
        "counter-sim"};
    app.set_version_flag("--version", std::string("counter-sim ") + COUNTER_VERSION);
    app.footer(
        "Option keys (--options, COUNTER_SIM_OPTIONS and the link string sim:OPTIONS "
        "take them as key=value,...):\n" +
        counter::sim::SimOptionKeysHelp() +
        "\nCOUNTER_SIM_FAULT, items separated by commas, makes the simulated chip "
        "faulty; an item it does not know is an error:\n" +
        counter::sim::BootloaderFaultsHelp() +
        "\nCOUNTER_SIM_FLASH=PATH keeps the chip's flash in PATH (like --flash).\n");
    std::string optionText;
    std::string flashPath;
    std::vector<std::pair<std::string, std::string>> flags;
    app.add_option("--options", optionText, "Options as key=value,... (keys below)")
        ->type_name("KEY=VALUE,...");
    for (const counter::sim::SimOptionKey& row : counter::sim::SimOptionKeys()) {
        if (row.flag.empty()) {
            continue;
        }
        const std::string key(row.key);
        app.add_option_function<std::string>(
               std::string(row.flag),
               [&flags, key](const std::string& value) { flags.emplace_back(key, value); },
               std::string(row.help) + " (key " + key + ")")
            ->type_name(std::string(row.type));
    }
    app.add_option("--flash", flashPath, "Keep the chip's flash in this file (COUNTER_SIM_FLASH)")
        ->type_name("PATH");
    CLI11_PARSE(app, argc, argv);

    counter::sim::SimOptionsResult result = counter::sim::SimOptionsFromEnvironment();
    if (result.Ok()) {
        result = counter::sim::ParseSimOptions(optionText, result.options);
    }
    for (const auto& [key, value] : flags) {
        if (!result.Ok()) {
            break;
        }
        result = counter::sim::ParseSimOptions(key + "=" + value, result.options);
    }
    if (!result.Ok()) {
        std::fprintf(stderr, "counter-sim: %s\n", result.error.c_str());
        return 2;
    }
    counter::sim::BootloaderOptions bootloaderOptions =
        counter::sim::BootloaderOptionsFromEnvironment();
    if (!flashPath.empty()) {
        bootloaderOptions.flashPath = flashPath;
    }
    return Serve(result.options, std::move(bootloaderOptions));
}
