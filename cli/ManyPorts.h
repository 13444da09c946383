// SPDX-License-Identifier: MIT
// One chip command on several counters at once (-p given several times, or -p all):
// each port runs in a child process of its own, with the parent's own command line
// and its one port in the environment (ChildMessages), so every port goes at its own
// rate and one failing port cannot stop the others. The parent only reads the
// children's messages, draws them and sums up; the pure steps (choosing the ports,
// cutting the children's streams into lines, the worst status) are apart from the
// running, for the tests. A station (--station) runs on the same children, unit after
// unit on each port, until stopped (Station.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AttemptRecord.h"
#include "ChildMessages.h"
#include "Station.h"
#include "Transports.h"

namespace counter::cli {

// The commands that take several ports.
enum class ManyCommand { kFlash, kVerify, kIdentify, kErase };

// True when the -p values ask for a run on several ports: more than one, or all.
bool WantsManyPorts(const std::vector<std::string>& ports);

// The paths of the counter's bridges (0E6A:0103) among the listed ports, in the
// listing's order.
std::vector<std::string> BridgePorts(std::span<const link::SerialPortInfo> listed);

// ports with each "all" replaced by bridges.
std::vector<std::string> ExpandPorts(const std::vector<std::string>& ports,
                                     const std::vector<std::string>& bridges);

// What tells two port names apart: a device path's target with every link
// resolved (so /dev/kelvray-counter and the /dev/ttyUSB0 it points at are one port;
// on Windows COM7, com7 and \\.\COM7 too), any other link string as it is.
std::string PortIdentity(const std::string& port);

// The first pair of positions whose identities are equal, earlier one first.
std::optional<std::pair<std::size_t, std::size_t>> FirstRepeated(
    const std::vector<std::string>& identities);

// A child's stream cut into lines, without their "\n" or "\r\n", whatever pieces the
// bytes come in. A line is held to maxLine bytes: a child that never ends one cannot
// grow the parent without limit, and only the bytes that came are searched for the
// line's end. An over-long line's first maxLine bytes come out as a line marked cut,
// and the rest of it up to its end is dropped.
class ChildLineAssembler {
  public:
    static constexpr std::size_t kMaxLine = 64 * 1024;
    struct Line {
        std::string text;
        bool cut = false;
    };

    explicit ChildLineAssembler(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}
    // The lines that bytes end, in order, added to lines.
    void Feed(std::string_view bytes, std::vector<Line>& lines);
    // At the stream's end: a last line without its end counts (as it came).
    void Finish(std::vector<Line>& lines);

  private:
    std::size_t maxLine_;
    std::string pending_;
    bool dropping_ = false;  // within the rest of a line already cut
};

// The result word of a port whose record gave none, from its exit status.
std::string ResultOfStatus(ManyCommand command, int status);

// The worst of the ports' exit statuses, ranked by what happened to the chips (the
// order is in ManyPorts.cpp and the manual page), not by the number.
int WorstStatus(std::span<const int> statuses);

// Runs command on every port (each "all" already in the list, unexpanded) and ends
// with the worst port's status. Refuses, before anything runs, a port named twice
// (kExitUsage) and an "all" that finds no bridge (kExitLink). The record the parent
// writes for a port whose process left none carries tags, as the children's do.
void RunOnManyPorts(ManyCommand command, const std::vector<std::string>& ports, bool json,
                    double wait = 0, const RecordTags& tags = {});

// The same with the program each port runs and the command line its arguments are
// made from: this program and its own command line above, a stand-in in the tests.
void RunOnManyPorts(ManyCommand command, const std::vector<std::string>& ports, bool json,
                    double wait, const RecordTags& tags, const std::string& program,
                    const std::vector<std::string>& arguments);

}  // namespace counter::cli
