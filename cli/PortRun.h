// SPDX-License-Identifier: MIT
// What a run on several ports and a station share, internal to counterctl_many_ports:
// a port's child and what it said, the queue its reading threads fill, the settling
// of its end into a record, and the writing of records and sums on stdout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AttemptRecord.h"
#include "ChildMessages.h"
#include "ManyPorts.h"
#include "Spawn.h"

namespace counter::cli {

// The command's name in records and sums.
const char* CommandName(ManyCommand command);

// What a reading thread hands the main thread.
struct Event {
    std::size_t port;
    SpawnedChild::Stream stream;
    bool ended;        // the stream's end; text is empty
    std::string text;  // one line without its line end
    bool cut = false;  // the line went on past ChildLineAssembler::kMaxLine
};

class EventQueue {
  public:
    void Push(Event event) {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            events_.push_back(std::move(event));
        }
        wake_.notify_one();
    }
    // Every event so far, waiting up to timeout for the first.
    std::deque<Event> Take(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, timeout, [this] { return !events_.empty(); });
        std::deque<Event> out;
        out.swap(events_);
        return out;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Event> events_;
};

// Reads one stream to its end, line by line; a last line without its end counts.
void ReadStream(SpawnedChild& child, SpawnedChild::Stream stream, std::size_t port,
                EventQueue& queue);

struct PortRun {
    std::string port;
    std::unique_ptr<SpawnedChild> child;
    std::string startError;  // why the child could not start
    std::chrono::steady_clock::time_point started;
    double seconds = 0;
    int streamsOpen = 2;
    bool ended = false;
    int status = kExitFailure;
    std::string phase = "starting";
    int percent = 0;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::optional<std::chrono::steady_clock::time_point> progressSince;
    std::uint32_t progressFrom = 0;
    std::chrono::system_clock::time_point startedAt;
    std::string record;  // the child's JSON line, or the parent's when it printed none
    ChildRecord fields;
    bool recordWritten = false;
};

// Whether a stop signal is passed on to the children.
bool PassedOn(int signal);

// seconds with the decimals given.
std::string Seconds(double seconds, int decimals);

// text with blanks added up to width.
std::string Padded(std::string text, std::size_t width);

// The port's result word: its record's, else its exit status's.
std::string ResultOf(ManyCommand command, const PortRun& run);

// rows as columns two blanks apart, each as wide as its widest cell; a line a row.
std::string TableText(const std::vector<std::vector<std::string>>& rows);

// Weighs the port's end (its Wait's waited, what ended it, the signal) with what its
// child said, and gives the port the parent's own record when the child's cannot
// stand (with station when the port is a station's fixture). What went wrong, for
// the caller to say; empty when the child's record stands.
std::string SettleEnd(ManyCommand command, const RecordTags& tags, PortRun& run, int waited,
                      const std::string& ending, int signal,
                      const std::optional<StationRecord>& station = std::nullopt);

// The ports in the order given, each unique, every "all" replaced (waiting up to wait
// seconds for a bridge); or the command ends here with the refusal.
std::vector<std::string> ChoosePorts(const std::vector<std::string>& given, double wait);

// A line of the child's stdout: its record, kept in run, or the event it says; none
// for a record or a line of neither.
std::optional<ChildEvent> RecordOrEvent(PortRun& run, const std::string& line);

// A record's line on stdout, flushed; false when stdout failed.
bool WroteRecord(const std::string& record);

// The sum on stdout; false when stdout refused it. A stop signal that broke the
// write off ends the command as it would anywhere.
bool WroteSum(const std::string& text);

}  // namespace counter::cli
