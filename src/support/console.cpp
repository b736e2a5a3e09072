#include "support/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace depot::support {

void writeConsole(int fd, std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n >= 0) {
            // A console write is one write(2); a short write to a pipe or terminal only happens
            // for very large entries, and the rest still has to go out.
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
