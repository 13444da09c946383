// SPDX-License-Identifier: MIT
// The in-process simulated counter and the replay of a captured stream. Both keep
// time through a SimTime, so a read waits (really, or on a manual clock) until the
// next byte arrives or the timeout ends, and a silent line costs no processor time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "SimCounter.h"
#include "Transports.h"
#if defined(_WIN32)
#include <io.h>

#include <optional>

#include "WindowsPorts.h"
#endif

namespace counter::link {
namespace {

using sim::SimClock;

SimClock::duration ByteTimeAt(std::uint32_t baud, double speed) {
    return std::max(SimClock::duration(1),
                    std::chrono::duration_cast<SimClock::duration>(
                        std::chrono::duration<double, std::nano>(1e10 / (baud * speed))));
}

class SimTransport final : public Transport {
  public:
    SimTransport(const sim::SimOptions& options, const sim::BootloaderOptions& bootloaderOptions,
                 sim::SimTime& time)
        : time_(time),
          refuseRate_(options.faults.refuseRate),
          counter_(options, bootloaderOptions, time.Now()) {}

    LinkStatus SetLineRate(std::uint32_t baud) override {
        if (counter_.Vanished(time_.Now())) {
            return LinkStatus::Vanished;
        }
        // refuserate= stands for a bridge whose UART cannot run at that rate.
        if (baud == 0 || baud == refuseRate_) {
            return LinkStatus::NotApplicable;
        }
        counter_.SetHostLineRate(baud);
        return LinkStatus::Ok;
    }

    LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                    std::size_t& got) override {
        got = 0;
        const SimClock::time_point deadline = time_.Now() + timeout;
        for (;;) {
            const SimClock::time_point now = time_.Now();
            if (counter_.Vanished(now)) {
                return LinkStatus::Vanished;
            }
            got = counter_.Take(now, buffer);
            if (got > 0 || buffer.empty()) {
                return LinkStatus::Ok;
            }
            if (now >= deadline) {
                return LinkStatus::Timeout;
            }
            time_.SleepUntil(std::min(deadline, counter_.NextArrival(now)));
        }
    }

    // Taken at once, as a serial port's buffer takes them; the chip times their way
    // over the line itself, so the timeout never comes into play.
    LinkStatus Write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
        const SimClock::time_point now = time_.Now();
        if (counter_.Vanished(now)) {
            return LinkStatus::Vanished;
        }
        if (!bytes.empty()) {
            counter_.Receive(bytes, now);
        }
        return LinkStatus::Ok;
    }

    LinkStatus DiscardInput() override {
        const SimClock::time_point now = time_.Now();
        if (counter_.Vanished(now)) {
            return LinkStatus::Vanished;
        }
        std::array<std::uint8_t, 256> scratch{};
        while (counter_.Take(now, scratch) == scratch.size()) {
        }
        return LinkStatus::Ok;
    }

    StreamState State() override {
        return counter_.Vanished(time_.Now()) ? StreamState::Vanished : StreamState::Open;
    }

    std::string Describe() const override { return "sim"; }

  private:
    sim::SimTime& time_;
    std::uint32_t refuseRate_;
    sim::SimCounter counter_;
};

// Playback starts with the first read, so the buffer clears of a link's opening
// (which come before any read) lose nothing of the capture. A file is read in
// pieces as playback reaches them, so a capture of any size costs one piece of
// memory; bytes handed over whole (tests, small captures) are the only piece.
class ReplayTransport final : public Transport {
  public:
    ReplayTransport(std::vector<std::uint8_t> bytes, std::string name, double speed,
                    sim::SimTime& time, int fd = -1)
        : piece_(std::move(bytes)), name_(std::move(name)), speed_(speed), time_(time), fd_(fd) {}

    ~ReplayTransport() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    ReplayTransport(const ReplayTransport&) = delete;
    ReplayTransport& operator=(const ReplayTransport&) = delete;

    LinkStatus SetLineRate(std::uint32_t baud) override {
        if (baud == 0) {
            return LinkStatus::NotApplicable;
        }
        baud_ = baud;
        return LinkStatus::Ok;
    }

    LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                    std::size_t& got) override {
        got = 0;
        SimClock::time_point now = time_.Now();
        if (!started_) {
            started_ = true;
            nextAt_ = now + ByteTimeAt(baud_, speed_);
        }
        const SimClock::time_point deadline = now + timeout;
        for (;;) {
            got = Take(now, buffer);
            if (got > 0 || buffer.empty()) {
                return LinkStatus::Ok;
            }
            if (readError_) {
                return LinkStatus::Failed;
            }
            if (now >= deadline) {
                return LinkStatus::Timeout;
            }
            time_.SleepUntil(HaveMore() ? std::min(deadline, nextAt_) : deadline);
            now = time_.Now();
        }
    }

    LinkStatus Write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
        return LinkStatus::NotApplicable;
    }

    LinkStatus DiscardInput() override {
        if (started_) {
            std::array<std::uint8_t, 256> scratch{};
            while (Take(time_.Now(), scratch) == scratch.size()) {
            }
        }
        return LinkStatus::Ok;
    }

    // Ended once the last byte has been taken, not once it is due: the caller has read
    // everything when this says so.
    StreamState State() override { return HaveMore() ? StreamState::Open : StreamState::Ended; }

    std::string Describe() const override { return "replay:" + name_; }

  private:
    static constexpr std::size_t kPiece = 65536;

    // Whether a byte is left, reading the next piece of the file when this one is
    // used up. A failed read ends the capture there.
    bool HaveMore() {
        if (position_ < piece_.size()) {
            return true;
        }
        if (fd_ < 0) {
            return false;
        }
        piece_.resize(kPiece);
        position_ = 0;
        for (;;) {
            const auto n = read(fd_, piece_.data(), static_cast<unsigned>(piece_.size()));
            if (n > 0) {
                piece_.resize(static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            readError_ = n < 0;
            piece_.clear();
            close(fd_);
            fd_ = -1;
            return false;
        }
    }

    std::size_t Take(SimClock::time_point now, std::span<std::uint8_t> out) {
        std::size_t n = 0;
        while (n < out.size() && nextAt_ <= now && HaveMore()) {
            out[n++] = piece_[position_++];
            nextAt_ += ByteTimeAt(baud_, speed_);
        }
        return n;
    }

    std::vector<std::uint8_t> piece_;
    std::string name_;
    double speed_;
    sim::SimTime& time_;
    int fd_;  // the capture still to be read; -1 once read to its end, or for bytes
    std::uint32_t baud_ = 9600;
    bool started_ = false;
    bool readError_ = false;
    std::size_t position_ = 0;
    SimClock::time_point nextAt_{};
};

OpenResult ReplayFailure(const std::string& path, int error) {
    const LinkStatus status = error == EACCES || error == EPERM     ? LinkStatus::PermissionDenied
                              : error == ENOENT || error == ENOTDIR ? LinkStatus::NotFound
                                                                    : LinkStatus::Failed;
    return {nullptr, status, "replay:" + path + ": " + std::strerror(error)};
}

// Only a regular file has an end to play to: a folder cannot be read, /dev/zero never
// ends and a FIFO waits for a writer, so they are refused before a byte is read. The
// open does not block, so a FIFO without a writer cannot hold the connect. Gives the
// open descriptor in fd.
OpenResult OpenReplayFile(const std::string& path, int& fd) {
#if defined(_WIN32)
    // The path is UTF-8; only the wide name reaches every file on Windows.
    const std::optional<std::wstring> widePath = WideFromUtf8(path);
    if (!widePath) {
        return ReplayFailure(path, ENOENT);
    }
    fd = _wopen(widePath->c_str(), _O_RDONLY | _O_BINARY);
#else
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) {
        return ReplayFailure(path, errno);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        fd = -1;
        return ReplayFailure(path, error);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        fd = -1;
        return {nullptr, LinkStatus::BadArgument,
                "replay:" + path +
                    ": not a regular file (a folder, a device or a FIFO has no end " +
                    "to play to); give a file captured from the display line"};
    }
    return {nullptr, LinkStatus::Ok, {}};
}

}  // namespace

OpenResult OpenSimTransport(const sim::SimOptions& options,
                            const sim::BootloaderOptions& bootloaderOptions, sim::SimTime& time) {
    return {std::make_unique<SimTransport>(options, bootloaderOptions, time), LinkStatus::Ok, {}};
}

OpenResult OpenReplayBytes(std::vector<std::uint8_t> bytes, std::string name, double speed,
                           sim::SimTime& time) {
    if (!(speed > 0)) {
        return {nullptr, LinkStatus::BadLinkString, "replay speed must be positive"};
    }
    return {std::make_unique<ReplayTransport>(std::move(bytes), std::move(name), speed, time),
            LinkStatus::Ok,
            {}};
}

OpenResult OpenReplayTransport(const std::string& path, double speed, sim::SimTime& time) {
    if (!(speed > 0)) {
        return {nullptr, LinkStatus::BadLinkString, "replay speed must be positive"};
    }
    int fd = -1;
    OpenResult opened = OpenReplayFile(path, fd);
    if (opened.status != LinkStatus::Ok) {
        return opened;
    }
    return {std::make_unique<ReplayTransport>(std::vector<std::uint8_t>{}, path, speed, time, fd),
            LinkStatus::Ok,
            {}};
}

}  // namespace counter::link
