// The one console lock of the process, whole writes, the default SIGPIPE for a console pipe
// whose reader has gone, and /dev/null in place of a closed standard descriptor.

#include "support/console.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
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
    writeConsole(fd, std::span<const std::string_view>(&text, 1));
}

void writeConsole(int fd, std::span<const std::string_view> parts) noexcept {
    // Where the next byte to write stands: the part, and the offset within it.
    std::size_t part = 0;
    std::size_t offset = 0;
    const std::lock_guard lock(consoleMutex);
    while (true) {
        std::array<iovec, 16> pieces{};
        int count = 0;
        for (std::size_t i = part; i < parts.size() && count < static_cast<int>(pieces.size());
             ++i) {
            const std::size_t skip = i == part ? offset : 0;
            if (parts[i].size() > skip) {
                pieces[static_cast<std::size_t>(count++)] =
                    iovec{const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip};
            }
        }
        if (count == 0) {
            return;
        }
        const ssize_t n = ::writev(fd, pieces.data(), count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            noteConsoleWriteFailure(errno);
            return;
        }
        // A pipe keeps a write whole only up to its atomic size, and a slow reader makes a longer
        // one come back short; the rest goes out before any other writer's text.
        auto done = static_cast<std::size_t>(n);
        while (part < parts.size() && done >= parts[part].size() - offset) {
            done -= parts[part].size() - offset;
            ++part;
            offset = 0;
        }
        offset += done;
    }
}

void noteConsoleWriteFailure(int error) noexcept {
    if (error == EPIPE) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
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
