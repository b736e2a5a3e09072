// How long one client waits for its answer while another connection of the same server has a
// large amount of request input queued ahead of it: one body's trailer section, chunk extensions,
// pipelined bodies of chunk data or of declared data, or a plain pipeline of GETs. A server that
// takes such input in one go keeps the waiting client (and, on the accepting loop, every new
// connection) out until it is done.
//
// Usage: queued_input_client URL SHAPE [MIB [ROUNDS]]
//   URL    http://HOST:PORT/PATH, the small file the waiting client asks for (IPv4 or bracketed
//          IPv6 literal; no name is resolved)
//   SHAPE  gets | trailers | extensions | chunk-data | declared-data
//   MIB    mebibytes the busy connection sends (1-256, default 48)
//   ROUNDS rounds (1-20, default 5)
//
// Each round: a busy connection hands all of its input to the kernel (and drains what comes back),
// then the waiting client connects, sends its GET with "Connection: close" and reads until the
// server closes; its wait runs from the connect to that close. The busy connection is then reset.
// For the input to be queued in the server's socket rather than held back by the window, the TCP
// buffers must hold it (net.ipv4.tcp_rmem and tcp_wmem, which a network namespace of one's own
// may raise). Every socket wait is bounded (10 s).
//
// Prints one line per round and a summary of key=value pairs:
//   shape mib rounds median_ms max_ms
// Exits 1 when a waiting client got no answer, 2 on a usage error.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace {

using depot::bench::Target;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = 1 << 20;
constexpr int socketTimeoutSeconds = 10;

// Lines of the framing stay below the 4,096 bytes that a server may allow one of them.
const std::string padding(4000, 'a');

std::string chunkedHead() {
    return "POST /upload HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The busy connection's input: at least `size` bytes of the shape.
std::optional<std::string> queuedInput(std::string_view shape, std::size_t size) {
    std::string input;
    input.reserve(size + 2 * mib);
    if (shape == "gets") {
        while (input.size() < size) {
            input += "GET /queued HTTP/1.1\r\nHost: bench\r\n\r\n";
        }
    } else if (shape == "trailers") {
        input = chunkedHead() + "0\r\n";
        while (input.size() < size) {
            input += "X-Pad: " + padding + "\r\n";
        }
        input += "\r\n";
    } else if (shape == "extensions") {
        input = chunkedHead();
        while (input.size() < size) {
            input += "1;pad=" + padding + "\r\nz\r\n";
        }
        input += "0\r\n\r\n";
    } else if (shape == "chunk-data") {
        // Requests whose bodies stay within what a server throws away for a request it keeps.
        while (input.size() < size) {
            input += chunkedHead();
            for (int i = 0; i < 60; ++i) {
                input += "fa0\r\n" + padding + "\r\n";
            }
            input += "0\r\n\r\n";
        }
    } else if (shape == "declared-data") {
        const std::string body(240000, 'd');
        while (input.size() < size) {
            input += "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
        }
    } else {
        return std::nullopt;
    }
    return input;
}

int connectTo(const Target& target) {
    const int fd = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const timeval timeout{socketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.addressLength) !=
        0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The waiting client: milliseconds from its connect to the server's close, nothing without an
// answer.
std::optional<double> waitForAnswer(const Target& target) {
    const Clock::time_point start = Clock::now();
    const int fd = connectTo(target);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string request = target.request;
    request.insert(request.size() - 2, "Connection: close\r\n");
    bool answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
    std::string answer;
    std::vector<char> buffer(64 * 1024);
    while (answered) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            answer.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            answered = n == 0 && answer.starts_with("HTTP/1.1 200 ");
            break;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return answered ? std::optional<double>(ms) : std::nullopt;
}

// One round: the busy connection hands all of `input` to the kernel (or as much as the server
// takes before it refuses the rest), while its answers are drained on a thread of its own; then
// one waiting client is timed, behind whatever of the input is still queued.
std::optional<double> round(const Target& target, const std::string& input) {
    const int busy = connectTo(target);
    if (busy < 0) {
        return std::nullopt;
    }
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        std::vector<char> buffer(mib);
        while (!stop.load()) {
            const ssize_t n = ::recv(busy, buffer.data(), buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
    });
    std::size_t at = 0;
    while (at < input.size()) {
        const ssize_t n = ::send(busy, input.data() + at,
                                 std::min<std::size_t>(input.size() - at, mib), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;  // the server refused the rest, or took none of it within the time-out
        }
        at += static_cast<std::size_t>(n);
    }
    const std::optional<double> waited = waitForAnswer(target);
    std::printf("  waited %8.3f ms behind %zu MiB handed to the kernel\n", waited.value_or(-1),
                at / mib);
    // A reset ends the busy connection at once, whatever it still had queued.
    stop.store(true);
    const linger reset{1, 0};
    ::setsockopt(busy, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(busy, SHUT_RDWR);
    drainer.join();
    ::close(busy);
    return waited;
}

bool parseCount(std::string_view text, std::size_t low, std::size_t high, std::size_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: queued_input_client URL SHAPE [MIB [ROUNDS]]\n";
    if (argc < 3 || argc > 5) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::optional<Target> target = depot::bench::parseUrl(argv[1], "queued_input_client");
    std::size_t size = 48;
    std::size_t rounds = 5;
    if (!target || (argc > 3 && !parseCount(argv[3], 1, 256, size)) ||
        (argc > 4 && !parseCount(argv[4], 1, 20, rounds))) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::optional<std::string> input = queuedInput(argv[2], size * mib);
    if (!input) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<double> waits;
    for (std::size_t i = 0; i < rounds; ++i) {
        const std::optional<double> waited = round(*target, *input);
        if (!waited) {
            std::fputs("the waiting client got no answer\n", stderr);
            return 1;
        }
        waits.push_back(*waited);
    }
    std::sort(waits.begin(), waits.end());
    std::printf("shape=%s mib=%zu rounds=%zu median_ms=%.3f max_ms=%.3f\n", argv[2], size, rounds,
                waits[waits.size() / 2], waits.back());
    return 0;
}
