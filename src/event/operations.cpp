// Each operation as a ring submission when the calling fiber may wait on its loop's ring, else as
// the system call.

#include "event/operations.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "event/reactor.hpp"
#include "event/ring.hpp"
#include "support/console.hpp"

namespace depot::event {
namespace {

// A free entry of the calling fiber's ring, or null when the system call must be made.
io_uring_sqe* ringEntry() noexcept {
    Reactor* reactor = Reactor::current();
    return reactor == nullptr ? nullptr : reactor->ringEntry();
}

// The completion of `entry`'s operation, as a system call would return it: the result, or -1 with
// errno.
long awaitResult(io_uring_sqe* entry) noexcept {
    const int result = Reactor::current()->awaitRing(entry);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

// True when one ring write of a line to `fd` is as whole as a console write: the descriptor is not
// a regular file, or one opened for appending. Asked once per descriptor number (the console's
// descriptors do not change while serving).
bool ringWritesAreWhole(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    return !S_ISREG(info.st_mode) || (flags != -1 && (flags & O_APPEND) != 0);
}

struct ConsoleTargets {
    bool standardOutput;
    bool standardError;
};

const ConsoleTargets& consoleTargets() noexcept {
    static const ConsoleTargets targets{ringWritesAreWhole(1), ringWritesAreWhole(2)};
    return targets;
}

bool ringMayWriteConsole(int fd) noexcept {
    const ConsoleTargets& targets = consoleTargets();
    return fd == 1 ? targets.standardOutput : fd == 2 ? targets.standardError : false;
}

}  // namespace

void prepareConsoleWrites() noexcept {
    (void)consoleTargets();
}

int openFile(const char* path, int flags) noexcept {
    if (io_uring_sqe* entry = ringEntry()) {
        io_uring_prep_openat(entry, AT_FDCWD, path, flags, 0);
        return static_cast<int>(awaitResult(entry));
    }
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int statFile(int fd, FileStat& out) noexcept {
    if (io_uring_sqe* entry = ringEntry()) {
        struct statx info {};
        io_uring_prep_statx(entry, fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME,
                            &info);
        if (awaitResult(entry) < 0) {
            return -1;
        }
        out.mode = info.stx_mode;
        out.size = static_cast<std::int64_t>(info.stx_size);
        out.modified = timespec{static_cast<time_t>(info.stx_mtime.tv_sec),
                                static_cast<long>(info.stx_mtime.tv_nsec)};
        return 0;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return -1;
    }
    out.mode = info.st_mode;
    out.size = static_cast<std::int64_t>(info.st_size);
    out.modified = info.st_mtim;
    return 0;
}

ssize_t readFile(int fd, std::span<char> into, off_t offset) noexcept {
    if (io_uring_sqe* entry = ringEntry()) {
        io_uring_prep_read(entry, fd, into.data(), static_cast<unsigned>(into.size()),
                           static_cast<std::uint64_t>(offset));
        return awaitResult(entry);
    }
    ssize_t n = -1;
    do {
        n = ::pread(fd, into.data(), into.size(), offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

void closeFile(int fd) noexcept {
    if (fd < 0) {
        return;
    }
    if (Reactor* reactor = Reactor::current()) {
        if (io_uring_sqe* entry = reactor->ringEntry()) {
            io_uring_prep_close(entry, fd);
            reactor->detachRing(entry);
            return;
        }
    }
    ::close(fd);
}

namespace {

ssize_t receiveFrom(IoWatch& watch, std::span<char> into, bool mayUseRing) noexcept {
    while (true) {
        const std::uint32_t reports = watch.inputReports;
        ssize_t n = -1;
        if (io_uring_sqe* entry = mayUseRing ? ringEntry() : nullptr) {
            io_uring_prep_recv(entry, watch.fd, into.data(), into.size(), MSG_DONTWAIT);
            n = awaitResult(entry);
        } else {
            n = ::recv(watch.fd, into.data(), into.size(), MSG_DONTWAIT);
        }
        const bool dry =
            n < 0 ? errno == EAGAIN : n > 0 && static_cast<std::size_t>(n) < into.size();
        if (!dry) {
            return n;
        }
        if (watch.inputReports == reports) {
            watch.readable = false;
            return n;
        }
        if (n > 0) {
            return n;  // more may have come: the next read tries
        }
        // Input was reported while the read was under way, maybe after it looked: again.
    }
}

}  // namespace

ssize_t receive(IoWatch& watch, std::span<char> into) noexcept {
    return receiveFrom(watch, into, true);
}

ssize_t receiveNow(IoWatch& watch, std::span<char> into) noexcept {
    return receiveFrom(watch, into, false);
}

ssize_t sendMessage(IoWatch& watch, const msghdr& message, int flags) noexcept {
    while (true) {
        const std::uint32_t reports = watch.outputReports;
        ssize_t n = -1;
        if (io_uring_sqe* entry = ringEntry()) {
            io_uring_prep_sendmsg(entry, watch.fd, &message,
                                  static_cast<unsigned>(flags | MSG_DONTWAIT));
            n = awaitResult(entry);
        } else {
            n = ::sendmsg(watch.fd, &message, flags | MSG_DONTWAIT);
        }
        if (n >= 0 || errno != EAGAIN || watch.outputReports == reports) {
            return n;
        }
        // Room was reported while the send was under way, maybe after it looked: again.
    }
}

void writeConsole(int fd, std::string_view text) noexcept {
    std::array<char, PIPE_BUF> copy;
    Reactor* reactor = Reactor::current();
    if (text.empty() || text.size() > copy.size() || !ringMayWriteConsole(fd) ||
        reactor == nullptr || !reactor->consoleMayUseRing()) {
        support::writeConsole(fd, text);
        return;
    }
    // The caller's text may be a buffer that other fibers reuse while this one waits; the copy on
    // this fiber's stack lives until the write has completed.
    std::memcpy(copy.data(), text.data(), text.size());
    if (!reactor->writeConsoleInOrder(fd, std::string_view(copy.data(), text.size()))) {
        support::writeConsole(fd, text);
    }
}

}  // namespace depot::event
