// What the two floor servers (floor_server.cpp on epoll, uring_floor_server.cpp on io_uring) share:
// their command line, their listener, and the bytes they answer and log. Both take them from here,
// so that the two differ only in how they make their operations, never in what they send.

#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace floor_common {

constexpr std::size_t headLimit = 4096;  // the size of depot's read buffer
constexpr std::size_t bodyLimit = 64 * 1024;
constexpr std::size_t answerHeadLimit = 512;
constexpr std::size_t logLineLimit = 512;

// How the existence probe and the file are opened.
constexpr int openFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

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

// True when the NUL-terminated head asks to close the connection after the answer.
inline bool asksToClose(const char* head) {
    return strcasestr(head, "\r\nConnection: close") != nullptr;
}

// The Connection field line of the answer: wrk, like most clients, keeps the connection unless
// the answer says it closes.
inline const char* connectionField(bool closeAfter) {
    return closeAfter ? "Connection: close\r\n" : "";
}

// Cuts the path out of the request line of a NUL-terminated head, in place. Returns it with its
// leading slash, or null when the line has no path.
inline char* cutPath(char* head) {
    char* first = std::strchr(head, ' ');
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

// The name to open below the root for `path` (the relative name behind the slash), or null when
// there is none or it holds `..`: such a path is answered 404 without opening anything.
inline const char* servableName(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* name = path + 1;
    if (*name == '\0' || std::strstr(name, "..") != nullptr) {
        return nullptr;
    }
    return name;
}

// Writes the head of a 200 answer with a body of `size` bytes into `out` (answerHeadLimit bytes).
// Returns its length.
inline std::size_t composeOkHead(
    char* out, std::size_t size, std::time_t modified, const Clock& clock, const char* connection) {
    std::tm utc{};
    gmtime_r(&modified, &utc);
    char lastModified[32];
    std::strftime(lastModified, sizeof lastModified, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    const int n = std::snprintf(out, answerHeadLimit,
                                "HTTP/1.1 200 OK\r\n"
                                "Content-Length: %zu\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "Last-Modified: %s\r\n"
                                "Date: %s\r\n"
                                "%s\r\n",
                                size, lastModified, clock.httpDate(), connection);
    return static_cast<std::size_t>(n);
}

// Writes the whole 404 answer (no body) into `out` (answerHeadLimit bytes). Returns its length.
inline std::size_t composeNotFound(char* out, const Clock& clock, const char* connection) {
    const int n = std::snprintf(out, answerHeadLimit,
                                "HTTP/1.1 404 Not Found\r\n"
                                "Content-Length: 0\r\n"
                                "Date: %s\r\n"
                                "%s\r\n",
                                clock.httpDate(), connection);
    return static_cast<std::size_t>(n);
}

// Writes the access-log line of one request into `line` (logLineLimit bytes). Returns its length.
inline std::size_t composeLogLine(char* line, const Clock& clock, int status, const char* path) {
    const int n = std::snprintf(line, logLineLimit, "[FLOOR] %s | %d | GET \"%.400s\"\n",
                                clock.logTime(), status, path == nullptr ? "" : path);
    return static_cast<std::size_t>(n);
}

// Opens a listening TCP socket on 127.0.0.1:`port`; `socketFlags` go to socket() besides
// SOCK_CLOEXEC. Returns -1 on failure, with errno set.
inline int listenOn(std::uint16_t port, int socketFlags) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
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

// The command line, `PROGRAM PORT [DIRECTORY]`, read into a port and an open root directory.
struct CommandLine {
    std::uint16_t port = 0;
    int root = -1;
};

// Reads the command line. Returns 0, or the exit status after printing the usage or the failure
// on standard error.
[[nodiscard]] inline int readCommandLine(int argc,
                                         char** argv,
                                         const char* program,
                                         CommandLine& line) {
    const std::string_view text = argc >= 2 && argc <= 3 ? argv[1] : "";
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), line.port);
    if (ec != std::errc{} || end != text.data() + text.size() || line.port == 0) {
        std::fprintf(stderr, "usage: %s PORT [DIRECTORY]\n", program);
        return 2;
    }
    line.root = open(argc == 3 ? argv[2] : "web", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (line.root < 0) {
        std::fprintf(stderr, "%s: directory: %s\n", program, std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace floor_common
