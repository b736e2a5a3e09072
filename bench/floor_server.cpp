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
// else. An answer that does not fit the socket buffer at once closes the connection.
//
// Usage: floor_server PORT [DIRECTORY]
//   Listens on 127.0.0.1:PORT and serves DIRECTORY (default: web, under the working directory).
//   Runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr std::size_t headLimit = 4096;  // the size of depot's read buffer
constexpr std::size_t bodyLimit = 64 * 1024;
constexpr std::size_t answerHeadLimit = 512;
constexpr int eventBatch = 256;

// The Date and log-time texts, rebuilt once a second rather than per request.
class Clock {
public:
    // Rebuilds the texts when the second has changed. time() reads the vDSO: no system call.
    void tick() {
        const std::time_t now = std::time(nullptr);
        if (now == second_) {
            return;
        }
        second_ = now;
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(httpDate_, sizeof httpDate_, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        std::strftime(logTime_, sizeof logTime_, "%Y/%m/%d - %H:%M:%S", &utc);
    }

    [[nodiscard]] const char* httpDate() const noexcept { return httpDate_; }
    [[nodiscard]] const char* logTime() const noexcept { return logTime_; }

private:
    std::time_t second_ = -1;
    char httpDate_[32] = {};
    char logTime_[32] = {};
};

class Floor {
public:
    explicit Floor(int root) : root_(root) {}

    // Answers one request head of `length` bytes in `head_`. Returns false when the connection
    // must close: the client asked for it, or the answer did not go out whole.
    bool serve(int client, std::size_t length) {
        head_[length] = '\0';
        const bool closeAfter = strcasestr(head_, "\r\nConnection: close") != nullptr;
        clock_.tick();
        const char* path = terminatePath();
        // wrk, like most clients, keeps the connection unless the answer says it closes.
        const char* connection = closeAfter ? "Connection: close\r\n" : "";
        std::size_t answerLength = path == nullptr ? 0 : answerFile(path, connection);
        const int status = answerLength == 0 ? 404 : 200;
        if (answerLength == 0) {
            answerLength = answerNotFound(connection);
        }
        log(status, path == nullptr ? "" : path);
        const ssize_t sent = send(client, out_, answerLength, MSG_NOSIGNAL);
        return !closeAfter && sent == static_cast<ssize_t>(answerLength);
    }

    [[nodiscard]] char* headBuffer() noexcept { return head_; }

private:
    // Cuts the path out of the request line in place. Returns it with its leading slash, or null
    // when the line has no path.
    char* terminatePath() {
        char* first = std::strchr(head_, ' ');
        if (first == nullptr || first[1] != '/') {
            return nullptr;
        }
        char* second = std::strchr(first + 1, ' ');
        if (second == nullptr) {
            return nullptr;
        }
        *second = '\0';
        return first + 1;
    }

    // Composes a 200 answer for the file at `path` in `out_`, with the `connection` field line
    // (empty or whole). Returns its length, or 0 when the file is missing, not a regular file, too
    // large or unreadable.
    std::size_t answerFile(const char* path, const char* connection) {
        // The path keeps the root: the relative name behind the slash; `..` is refused.
        const char* name = path + 1;
        if (*name == '\0' || std::strstr(name, "..") != nullptr) {
            return 0;
        }
        constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        const int probe = openat(root_, name, flags);
        if (probe < 0) {
            return 0;
        }
        close(probe);

        const int file = openat(root_, name, flags);
        if (file < 0) {
            return 0;
        }
        std::size_t length = 0;
        struct stat status {};
        if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::size_t>(status.st_size) <= bodyLimit) {
            const auto size = static_cast<std::size_t>(status.st_size);
            const std::size_t headLength = composeHead(size, status.st_mtim.tv_sec, connection);
            if (pread(file, out_ + headLength, size, 0) == static_cast<ssize_t>(size)) {
                length = headLength + size;
            }
        }
        close(file);
        return length;
    }

    std::size_t composeHead(std::size_t size, std::time_t modified, const char* connection) {
        std::tm utc{};
        gmtime_r(&modified, &utc);
        char lastModified[32];
        std::strftime(lastModified, sizeof lastModified, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        const int n = std::snprintf(out_, answerHeadLimit,
                                    "HTTP/1.1 200 OK\r\n"
                                    "Content-Length: %zu\r\n"
                                    "Content-Type: application/octet-stream\r\n"
                                    "Last-Modified: %s\r\n"
                                    "Date: %s\r\n"
                                    "%s\r\n",
                                    size, lastModified, clock_.httpDate(), connection);
        return static_cast<std::size_t>(n);
    }

    std::size_t answerNotFound(const char* connection) {
        const int n = std::snprintf(out_, answerHeadLimit,
                                    "HTTP/1.1 404 Not Found\r\n"
                                    "Content-Length: 0\r\n"
                                    "Date: %s\r\n"
                                    "%s\r\n",
                                    clock_.httpDate(), connection);
        return static_cast<std::size_t>(n);
    }

    // One unbuffered write per request, as depot's access log makes.
    void log(int status, const char* path) {
        char line[512];
        const int n = std::snprintf(line, sizeof line, "[FLOOR] %s | %d | GET \"%.400s\"\n",
                                    clock_.logTime(), status, path);
        if (write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) < 0) {
            // A lost log line changes nothing for the measurement.
        }
    }

    int root_;
    Clock clock_;
    char head_[headLimit + 1] = {};
    char out_[answerHeadLimit + bodyLimit] = {};
};

int listenOn(std::uint16_t port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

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

int usage() {
    std::fputs("usage: floor_server PORT [DIRECTORY]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        return usage();
    }
    const std::string_view portText = argv[1];
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0) {
        return usage();
    }
    const int root = open(argc == 3 ? argv[2] : "web", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror("floor_server: directory");
        return 1;
    }
    const int listener = listenOn(port);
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
    static Floor floor(root);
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
