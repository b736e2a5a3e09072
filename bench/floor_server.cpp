// The floor: a measuring stick for bench/run.sh, not a server.
//
// It makes exactly the system calls that depot makes for a small static file, and does nothing
// else, so its rate on one core is the most that the rules allow (open the file on every request,
// test its existence first, cache nothing, write every log entry unbuffered). One thread runs one
// epoll loop, as each of depot's loops does on its core. Per request:
//
//   recv            one read of the request head; a small GET head arrives whole in one read
//   openat, close   the existence test
//   openat, fstat   the file, and its size and modification time for the head
//   pread           the whole file, into the send buffer right behind the head
//   close
//   write           one access-log line to standard output
//   send            head and body at once
//
// Nothing is parsed: the path is whatever lies between the first two spaces of the head, and the
// connection closes after the answer when the head holds `Connection: close`. It serves regular
// files up to 64 KiB as application/octet-stream and answers 404 with an empty body to anything
// else. An answer that does not fit the socket buffer at once closes the connection. What it
// answers and logs comes from floor_common.hpp, shared with its io_uring twin.
//
// Usage: floor_server PORT [DIRECTORY]
//   Listens on 127.0.0.1:PORT and serves DIRECTORY (default: web, under the working directory).
//   Runs until killed.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "floor_common.hpp"

namespace {

using namespace floor_common;

constexpr int eventBatch = 256;

class Floor {
public:
    explicit Floor(int root) : root_(root) {}

    // Answers one request head of `length` bytes in `head_`. Returns false when the connection
    // must close: the client asked for it, or the answer did not go out whole.
    bool serve(int client, std::size_t length) {
        head_[length] = '\0';
        const bool closeAfter = asksToClose(head_);
        clock_.tick();
        const char* path = cutPath(head_);
        const char* connection = connectionField(closeAfter);
        std::size_t answerLength = answerFile(servableName(path), connection);
        const int status = answerLength == 0 ? 404 : 200;
        if (answerLength == 0) {
            answerLength = composeNotFound(out_, clock_, connection);
        }
        log(status, path);
        const ssize_t sent = send(client, out_, answerLength, MSG_NOSIGNAL);
        return !closeAfter && sent == static_cast<ssize_t>(answerLength);
    }

    [[nodiscard]] char* headBuffer() noexcept { return head_; }

private:
    // Composes a 200 answer for the file `name` below the root in `out_`, with the `connection`
    // field line (empty or whole). Returns its length, or 0 when there is no name or the file is
    // missing, not a regular file, too large or unreadable.
    std::size_t answerFile(const char* name, const char* connection) {
        if (name == nullptr) {
            return 0;
        }
        const int probe = openat(root_, name, openFlags);
        if (probe < 0) {
            return 0;
        }
        close(probe);

        const int file = openat(root_, name, openFlags);
        if (file < 0) {
            return 0;
        }
        std::size_t length = 0;
        struct stat status {};
        if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::size_t>(status.st_size) <= bodyLimit) {
            const auto size = static_cast<std::size_t>(status.st_size);
            const std::size_t headLength =
                composeOkHead(out_, size, status.st_mtim.tv_sec, clock_, connection);
            if (pread(file, out_ + headLength, size, 0) == static_cast<ssize_t>(size)) {
                length = headLength + size;
            }
        }
        close(file);
        return length;
    }

    // One unbuffered write per request, as depot's access log makes.
    void log(int status, const char* path) {
        char line[logLineLimit];
        if (write(STDOUT_FILENO, line, composeLogLine(line, clock_, status, path)) < 0) {
            // A lost log line changes nothing for the measurement.
        }
    }

    int root_;
    Clock clock_;
    char head_[headLimit + 1] = {};
    char out_[answerHeadLimit + bodyLimit] = {};
};

// Accepts every pending connection; each is watched level-triggered, so that one read per wake-up
// is enough.
void acceptAll(int listener, int epoll) {
    while (true) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = client;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event) != 0) {
            close(client);
        }
    }
}

void onReadable(int client, Floor& floor) {
    const ssize_t n = recv(client, floor.headBuffer(), headLimit, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // Closing the socket also removes it from the epoll set.
    if (n <= 0 || !floor.serve(client, static_cast<std::size_t>(n))) {
        close(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const int status = readCommandLine(argc, argv, "floor_server", line); status != 0) {
        return status;
    }
    const int listener = listenOn(line.port, SOCK_NONBLOCK);
    if (listener < 0) {
        std::perror("floor_server: listen");
        return 1;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) {
        std::perror("floor_server: epoll");
        return 1;
    }

    // Large buffers: static storage, not the stack.
    static Floor floor(line.root);
    epoll_event events[eventBatch];
    while (true) {
        const int ready = epoll_wait(epoll, events, eventBatch, -1);
        if (ready < 0 && errno != EINTR) {
            std::perror("floor_server: epoll_wait");
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                acceptAll(listener, epoll);
            } else {
                onReadable(fd, floor);
            }
        }
    }
}
