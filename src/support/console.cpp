// The one console lock of the process, whole writes, the default SIGPIPE for a console pipe
// whose reader has gone, and /dev/null in place of a closed standard descriptor.

#include "support/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <system_error>

#include "support/fatal.hpp"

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

void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so the lowest free number is `fd` itself.
        if (::open("/dev/null", O_RDWR) < 0) {
            panicAtStartup("open /dev/null: " + std::generic_category().message(errno));
        }
    }
}

void ignoreBrokenPipeSignal() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace depot::support
