// SPDX-License-Identifier: MIT
// Serial ports and terminals. libserialport lists the ports with their USB ids; every
// port, a USB adapter and a pseudo-terminal alike, is then opened, locked and set up
// with termios here, so the lock is taken before anything of the line is touched (a
// second opener must leave a running session's line as it is, and libserialport
// sets the line up inside its own open). One I/O path over the descriptor: poll with
// a deadline, non-blocking reads and writes, and a hang-up (a read of 0 bytes after
// poll said readable, or EIO) reported as Vanished. A port another program holds is
// refused with that program's name where /proc tells it.
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "TermiosRates.h"
#include "Transports.h"

namespace counter::link {

// The lines read "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": the pid, then the
// file as the device's major and minor in hex and the inode in decimal.
std::string FlockHolderIn(std::istream& locks, unsigned major, unsigned minor,
                          unsigned long long inode) {
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind;
        if (kind != "FLOCK") {
            continue;  // a waiter ("->") or a lock of another kind
        }
        fields >> mode >> access >> pid >> id;
        unsigned lockMajor = 0;
        unsigned lockMinor = 0;
        unsigned long long lockInode = 0;
        char end = '\0';
        const bool parsed =
            std::sscanf(id.c_str(), "%x:%x:%llu%c", &lockMajor, &lockMinor, &lockInode, &end) == 3;
        if (parsed && lockMajor == major && lockMinor == minor && lockInode == inode &&
            !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
            return pid;
        }
    }
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// The program of pid as the system names it ("counterctl-link (pid 1234)"), empty
// when /proc does not tell.
std::string ProgramOf(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) {
        return {};
    }
    return name + " (pid " + pid + ")";
}

// The holder of the flock on the device node, from /proc/locks: the lock that refused
// this opener, so the program named is the one that has the port, even where another
// one (counter-sim, at a pseudo-terminal's far end) also holds the node open.
std::string FlockHolder(const struct stat& node) {
    std::ifstream locks("/proc/locks");
    const std::string pid = FlockHolderIn(locks, major(node.st_dev), minor(node.st_dev),
                                          static_cast<unsigned long long>(node.st_ino));
    return pid.empty() ? std::string() : ProgramOf(pid);
}

// The first program with the device open, for a holder that took TIOCEXCL without a
// flock (a terminal program). Only this user's processes show their descriptors.
std::string OpenerOf(const struct stat& node) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        for (const auto& fd :
             std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            struct stat opened {};
            if (stat(fd.path().c_str(), &opened) == 0 && S_ISCHR(opened.st_mode) &&
                opened.st_rdev == node.st_rdev) {
                return ProgramOf(pid);
            }
        }
    }
    return {};
}

// A port another program holds: said so, naming the program where the system tells,
// and the port once (the callers put nothing of their own before it).
std::string BusyDetail(const std::string& path, int error) {
    struct stat node {};
    std::string holder;
    if (stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode)) {
        holder = FlockHolder(node);
        if (holder.empty() && error == EBUSY) {
            holder = OpenerOf(node);
        }
    }
    return path + " is busy: " + (holder.empty() ? "another program" : holder) +
           " holds it; close that program and try again";
}

OpenResult OpenFailure(const std::string& path, int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return {nullptr, LinkStatus::PermissionDenied, PermissionAdvice(path)};
        case EBUSY:
        case EWOULDBLOCK:
            return {nullptr, LinkStatus::Busy, BusyDetail(path, error)};
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return {nullptr, LinkStatus::NotFound,
                    path + ": no such port (" + std::strerror(error) + ")"};
        default:
            return {nullptr, LinkStatus::Failed, path + ": " + std::strerror(error)};
    }
}

// An error of an open descriptor: the device going away shows as one of these.
LinkStatus StatusOfIoError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV ? LinkStatus::Vanished
                                                             : LinkStatus::Failed;
}

timespec Remaining(Clock::time_point deadline) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Raw 8N1 without flow control, and a read that returns as soon as one byte is there
// (VMIN 1: with VMIN 0 a read of an idle terminal returns 0, which would look like a
// hang-up).
bool MakeRaw(int fd, std::optional<speed_t> speed) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (speed) {
        cfsetispeed(&settings, *speed);
        cfsetospeed(&settings, *speed);
    }
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

class SerialTransport final : public Transport {
  public:
    SerialTransport(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    ~SerialTransport() override {
        // The exclusive mode outlives this descriptor while anyone else holds the
        // terminal open (counter-sim does), so it is taken back before closing.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }

    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    LinkStatus SetLineRate(std::uint32_t baud) override {
        const std::optional<speed_t> speed = sim::TermiosSpeedOf(baud);
        if (!speed) {
            return LinkStatus::NotApplicable;
        }
        termios settings{};
        if (tcgetattr(fd_, &settings) != 0) {
            return StatusOfIoError(errno);
        }
        cfsetispeed(&settings, *speed);
        cfsetospeed(&settings, *speed);
        return tcsetattr(fd_, TCSANOW, &settings) == 0 ? LinkStatus::Ok : StatusOfIoError(errno);
    }

    LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                    std::size_t& got) override {
        got = 0;
        if (buffer.empty()) {
            return LinkStatus::Ok;
        }
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            pollfd poller{fd_, POLLIN, 0};
            const timespec wait = Remaining(deadline);
            const int ready = ppoll(&poller, 1, &wait, nullptr);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return LinkStatus::Failed;
            }
            if (ready == 0) {
                return LinkStatus::Timeout;
            }
            if ((poller.revents & POLLNVAL) != 0) {
                return LinkStatus::Failed;
            }
            const ssize_t n = read(fd_, buffer.data(), buffer.size());
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return LinkStatus::Ok;
            }
            if (n == 0) {
                return LinkStatus::Vanished;
            }
            if (errno == EAGAIN || errno == EINTR) {
                if ((poller.revents & (POLLHUP | POLLERR)) != 0) {
                    return LinkStatus::Vanished;
                }
                continue;
            }
            return StatusOfIoError(errno);
        }
    }

    LinkStatus Write(std::span<const std::uint8_t> bytes,
                     std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return StatusOfIoError(errno);
            }
            pollfd poller{fd_, POLLOUT, 0};
            const timespec wait = Remaining(deadline);
            const int ready = ppoll(&poller, 1, &wait, nullptr);
            if (ready == 0) {
                return LinkStatus::Timeout;
            }
            if (ready < 0 && errno != EINTR) {
                return LinkStatus::Failed;
            }
            if (ready > 0 && (poller.revents & (POLLHUP | POLLERR)) != 0) {
                return LinkStatus::Vanished;
            }
        }
        return LinkStatus::Ok;
    }

    LinkStatus DiscardInput() override {
        return tcflush(fd_, TCIFLUSH) == 0 ? LinkStatus::Ok : StatusOfIoError(errno);
    }

    LinkStatus DiscardOutput() override {
        return tcflush(fd_, TCOFLUSH) == 0 ? LinkStatus::Ok : StatusOfIoError(errno);
    }

    // A hang-up with nothing left to read: the next read would say Vanished. (A
    // terminal that hung up also polls readable, so the count decides.)
    StreamState State() override {
        pollfd poller{fd_, POLLIN, 0};
        if (poll(&poller, 1, 0) > 0 && (poller.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            int waiting = 0;
            if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting == 0) {
                return StreamState::Vanished;
            }
        }
        return StreamState::Open;
    }

    std::string Describe() const override { return "serial:" + path_; }

  private:
    std::string path_;
    int fd_;
};

// Takes the port for this process alone: flock for programs that lock (a second
// counterctl, the desktop tool), TIOCEXCL for those that do not. The flock comes
// first: root passes TIOCEXCL, so only the flock stops a second copy of these tools
// run as root, and it must stop it before that copy changes the line.
bool LockPort(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    ioctl(fd, TIOCEXCL);
    return true;
}

OpenResult OpenPort(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return OpenFailure(path, errno);
    }
    if (isatty(fd) == 0) {
        close(fd);
        return {nullptr, LinkStatus::Failed, path + " is not a serial port or terminal"};
    }
    if (!LockPort(fd)) {
        const int error = errno;
        close(fd);
        return OpenFailure(path, error);
    }
    if (!MakeRaw(fd, B9600)) {
        const int error = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        const LinkStatus status = StatusOfIoError(error);
        return {nullptr, status,
                path + ": cannot set the line up (" + std::strerror(error) + ")" +
                    (status == LinkStatus::Vanished ? "; the port went away" : "")};
    }
    return {std::make_unique<SerialTransport>(path, fd), LinkStatus::Ok, {}};
}

}  // namespace

SerialPortList ListSerialPorts() {
    SerialPortList list;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* message = sp_last_error_message();
        list.error = message != nullptr ? message : "unknown error";
        sp_free_error_message(message);
        return list;
    }
    for (sp_port** p = ports; *p != nullptr; ++p) {
        SerialPortInfo info;
        const char* name = sp_get_port_name(*p);
        const char* description = sp_get_port_description(*p);
        info.path = name != nullptr ? name : "";
        info.description = description != nullptr ? description : "";
        int vendorId = -1;
        int productId = -1;
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB &&
            sp_get_port_usb_vid_pid(*p, &vendorId, &productId) == SP_OK) {
            info.vendorId = vendorId;
            info.productId = productId;
        }
        list.ports.push_back(std::move(info));
    }
    sp_free_port_list(ports);
    return list;
}

OpenResult OpenSerialTransport(const std::string& path) {
    return OpenPort(path);
}

}  // namespace counter::link
