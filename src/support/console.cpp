// The one console lock of the process, whole writes, and the default SIGPIPE for a console pipe
// whose reader has gone.

#include "support/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace depot::support {
namespace {

// One lock for every console write of the process, whatever the descriptor: standard output and
// standard error often lead to the same pipe or journal. Holding it across a blocking write is
// safe because nothing suspends a fiber in between.
constinit std::mutex consoleMutex;

}  // namespace

void writeConsole(int fd, std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    const std::lock_guard lock(consoleMutex);
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n >= 0) {
            // A pipe keeps a write whole only up to its atomic size, and a slow reader makes a
            // longer one come back short; the rest goes out before any other writer's text.
            data += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        return;
    }
}

void ignoreBrokenPipeSignal() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace depot::support
