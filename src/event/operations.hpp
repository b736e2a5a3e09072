#pragma once

// The operations a fiber may wait on: socket receive and send, file open, status, read and close,
// and the access log's console write. Each behaves as its system call does, results and errno
// included. On a fiber of a loop that runs on io_uring it goes through the loop's ring, so that
// the operations of every fiber of one turn reach the kernel in one entry; anywhere else (the
// epoll engine, a thread without a loop, a loop that is stopping, code that runs while an
// exception unwinds) it is the system call itself.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace depot::event {

struct IoWatch;

// openat(AT_FDCWD, path, flags): a descriptor, or -1 with errno.
[[nodiscard]] int openFile(const char* path, int flags) noexcept;

// What the static files need of a file's status.
struct FileStat {
    mode_t mode = 0;
    std::int64_t size = 0;
    timespec modified{};
};
// The status of the open file `fd` (fstat, or statx of the descriptor on the ring): 0, or -1 with
// errno.
[[nodiscard]] int statFile(int fd, FileStat& out) noexcept;

// pread: the count read (0 at the end), or -1 with errno.
[[nodiscard]] ssize_t readFile(int fd, std::span<char> into, off_t offset) noexcept;

// Closes `fd`. On the ring the close is queued and not waited for: the number stays taken until it
// runs, early in the loop's next kernel entry.
void closeFile(int fd) noexcept;

// recv(watch.fd, into, MSG_DONTWAIT) of a non-blocking socket: the count, 0 at the peer's end, or
// -1 with errno (EAGAIN when nothing has arrived). A read that finds the socket dry (EAGAIN, or
// fewer bytes than asked for) clears watch.readable, so that the reader waits for the loop's next
// report of input, unless a report came while the read was under way.
[[nodiscard]] ssize_t receive(IoWatch& watch, std::span<char> into) noexcept;
// The same, always as the system call: for a read that decides at once whether its caller goes on
// or waits without a fiber (the rest of a head that comes in pieces), where a wait for the loop's
// ring would only hold the caller's fiber and stack meanwhile.
[[nodiscard]] ssize_t receiveNow(IoWatch& watch, std::span<char> into) noexcept;

// sendmsg(watch.fd, message, flags | MSG_DONTWAIT) of a non-blocking socket: the count sent, or -1
// with errno (EAGAIN when the socket takes nothing now, and the loop has not reported room since
// the send began: the writer can wait for the next report).
[[nodiscard]] ssize_t sendMessage(IoWatch& watch, const msghdr& message, int flags) noexcept;

// Writes `text` to the console descriptor `fd` whole, in one write, as support::writeConsole does.
// On the ring it goes without the console's lock where nothing can come out between its bytes or
// those of a text written under the lock: a line of at most a pipe's atomic size, to anything but
// a regular file that is not opened for appending (whose position ring writes would race for),
// from the process's only loop (Reactor::consoleMayUseRing). Otherwise it is
// support::writeConsole.
void writeConsole(int fd, std::string_view text) noexcept;
// Settles once, before serving, what writeConsole needs to know of the console's descriptors, so
// that the first line costs no more than any later one.
void prepareConsoleWrites() noexcept;

}  // namespace depot::event
