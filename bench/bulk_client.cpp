// A load client for large bodies. It keeps a few keep-alive connections busy with GET requests for
// one URL for a fixed time and reads into a 1 MiB buffer, so that its own reads do not cap the rate
// (wrk reads 8 KiB at a time, which limits a single core to well under what a server can send).
//
// Usage: bulk_client URL CONNECTIONS SECONDS
//   URL is http://HOST:PORT/PATH with an IPv4 literal or a bracketed IPv6 literal (loopback only in
//   practice; no name is resolved).
//
// Prints one line of key=value pairs on standard output:
//   requests bytes seconds bytes_per_sec requests_per_sec p50_ms p99_ms max_ms errors non2xx
// `bytes` counts body bytes received before the deadline, partial bodies included; latencies run
// from the first byte of a request written to the last byte of its body read. Exits 1 when nothing
// could be fetched, 2 on a usage error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t readPiece = 1 << 20;
constexpr std::size_t headLimit = 64 * 1024;
// A server that refuses every connection should not keep the client spinning until the deadline.
constexpr std::uint64_t errorLimitWithoutAnswer = 1000;

struct Target {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    std::string request;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

std::optional<Target> parseUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    std::uint16_t portNumber = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc{} || end != port.data() + port.size() || portNumber == 0) {
        return std::nullopt;
    }

    Target target;
    const std::string hostText(host);
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target.address);
        inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(portNumber);
        target.addressLength = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target.address);
               inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(portNumber);
        target.addressLength = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    target.request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(authority) +
                     "\r\nUser-Agent: bulk_client\r\nAccept: */*\r\n\r\n";
    return target;
}

struct ResponseHead {
    int status = 0;
    std::int64_t contentLength = -1;
    bool close = false;
};

// Reads the status line and the two fields that frame the body. Chunked bodies are not expected
// from a static file and count as malformed.
std::optional<ResponseHead> parseResponseHead(std::string_view head) {
    ResponseHead parsed;
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
        return std::nullopt;
    }
    const auto [statusEnd, statusError] = std::from_chars(head.data() + 9, head.data() + 12,
                                                          parsed.status);
    if (statusError != std::errc{} || statusEnd != head.data() + 12) {
        return std::nullopt;
    }
    parsed.close = head[7] == '0';
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (equalsIgnoreCase(name, "Content-Length")) {
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), parsed.contentLength);
            if (ec != std::errc{} || end != value.data() + value.size()) {
                return std::nullopt;
            }
        } else if (equalsIgnoreCase(name, "Connection")) {
            parsed.close = equalsIgnoreCase(value, "close");
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            return std::nullopt;
        }
    }
    if (parsed.contentLength < 0) {
        return std::nullopt;
    }
    return parsed;
}

struct Totals {
    std::uint64_t requests = 0;
    std::uint64_t bodyBytes = 0;
    std::uint64_t errors = 0;
    std::uint64_t non2xx = 0;
    std::vector<double> latenciesMs;
};

class Connection {
public:
    Connection(const Target& target, int epoll, Totals& totals)
        : target_(target), epoll_(epoll), totals_(totals) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { closeSocket(); }

    // Opens a socket and starts the first request on it.
    void open() {
        closeSocket();
        fd_ = socket(target_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail();
            return;
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int rc =
            connect(fd_, reinterpret_cast<const sockaddr*>(&target_.address), target_.addressLength);
        if (rc != 0 && errno != EINPROGRESS) {
            fail();
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = this;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &event);
        startRequest();
    }

    [[nodiscard]] bool failed() const noexcept { return failed_; }

    // Starts over on a new socket after a failure.
    void reopenIfFailed() {
        if (failed_) {
            failed_ = false;
            open();
        }
    }

    // Handles readiness of the socket. `buffer` is shared scratch space of readPiece bytes.
    void onReady(std::uint32_t events, char* buffer) {
        if (state_ == State::sending) {
            if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
                fail();
                return;
            }
            send();
            return;
        }
        const ssize_t n = read(fd_, buffer, readPiece);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                fail();
            }
            return;
        }
        if (n == 0) {
            // End of stream in the middle of an answer, or before any byte of it.
            fail();
            return;
        }
        receive(std::string_view(buffer, static_cast<std::size_t>(n)));
    }

private:
    enum class State { sending, readingHead, readingBody };

    void startRequest() {
        state_ = State::sending;
        sent_ = 0;
        head_.clear();
        started_ = Clock::now();
        watch(EPOLLOUT);
    }

    void send() {
        const std::string& request = target_.request;
        while (sent_ < request.size()) {
            const ssize_t n = ::send(fd_, request.data() + sent_, request.size() - sent_,
                                     MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return;
                }
                fail();
                return;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        state_ = State::readingHead;
        watch(EPOLLIN);
    }

    void receive(std::string_view bytes) {
        if (state_ == State::readingBody) {
            consumeBody(bytes.size());
            return;
        }
        // Most heads arrive whole in the first read; only a split head is copied.
        std::string_view data = bytes;
        if (!head_.empty()) {
            head_.append(bytes);
            data = head_;
        }
        const std::size_t end = data.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (head_.empty()) {
                head_.assign(bytes);
            }
            if (head_.size() > headLimit) {
                fail();
            }
            return;
        }
        const std::optional<ResponseHead> head = parseResponseHead(data.substr(0, end + 2));
        if (!head) {
            fail();
            return;
        }
        if (head->status < 200 || head->status > 399) {
            ++totals_.non2xx;
        }
        closeAfter_ = head->close;
        remaining_ = head->contentLength;
        state_ = State::readingBody;
        consumeBody(data.size() - (end + 4));
    }

    void consumeBody(std::size_t n) {
        if (static_cast<std::int64_t>(n) > remaining_) {
            // Bytes past the body: nothing was pipelined, so the framing is wrong.
            fail();
            return;
        }
        totals_.bodyBytes += n;
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ > 0) {
            return;
        }
        ++totals_.requests;
        const std::chrono::duration<double, std::milli> took = Clock::now() - started_;
        totals_.latenciesMs.push_back(took.count());
        if (closeAfter_) {
            open();
        } else {
            startRequest();
        }
    }

    void watch(std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = this;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &event);
    }

    void fail() {
        ++totals_.errors;
        closeSocket();
        failed_ = true;
    }

    void closeSocket() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    const Target& target_;
    int epoll_;
    Totals& totals_;
    int fd_ = -1;
    State state_ = State::sending;
    std::size_t sent_ = 0;
    std::string head_;
    std::int64_t remaining_ = 0;
    bool closeAfter_ = false;
    Clock::time_point started_;
    bool failed_ = false;  // the socket is closed; the driver reopens it between waits
};

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int usage() {
    std::fputs("usage: bulk_client URL CONNECTIONS SECONDS\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return usage();
    }
    const std::optional<Target> target = parseUrl(argv[1]);
    int connections = 0;
    double seconds = 0;
    const std::string_view connectionsText = argv[2];
    const std::string_view secondsText = argv[3];
    std::from_chars(connectionsText.data(), connectionsText.data() + connectionsText.size(),
                    connections);
    std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), seconds);
    if (!target || connections < 1 || connections > 10000 || !(seconds > 0) || seconds > 3600) {
        return usage();
    }

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        std::perror("epoll_create1");
        return 1;
    }
    Totals totals;
    totals.latenciesMs.reserve(1 << 16);
    auto buffer = std::make_unique<char[]>(readPiece);
    std::vector<std::unique_ptr<Connection>> pool;
    for (int i = 0; i < connections; ++i) {
        pool.push_back(std::make_unique<Connection>(*target, epoll, totals));
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto& connection : pool) {
        connection->open();
    }
    std::vector<epoll_event> events(static_cast<std::size_t>(connections));
    while (true) {
        for (auto& connection : pool) {
            connection->reopenIfFailed();
        }
        if (totals.requests == 0 && totals.errors >= errorLimitWithoutAnswer) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(std::min<long long>(wait, 100)));
        for (int i = 0; i < ready; ++i) {
            auto* connection = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (!connection->failed()) {
                connection->onReady(events[static_cast<std::size_t>(i)].events, buffer.get());
            }
        }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    pool.clear();
    close(epoll);

    std::sort(totals.latenciesMs.begin(), totals.latenciesMs.end());
    const double took = elapsed.count();
    std::printf(
        "requests=%llu bytes=%llu seconds=%.3f bytes_per_sec=%.0f requests_per_sec=%.2f "
        "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%llu non2xx=%llu\n",
        static_cast<unsigned long long>(totals.requests),
        static_cast<unsigned long long>(totals.bodyBytes), took,
        static_cast<double>(totals.bodyBytes) / took, static_cast<double>(totals.requests) / took,
        percentile(totals.latenciesMs, 0.50), percentile(totals.latenciesMs, 0.99),
        totals.latenciesMs.empty() ? 0.0 : totals.latenciesMs.back(),
        static_cast<unsigned long long>(totals.errors),
        static_cast<unsigned long long>(totals.non2xx));
    return totals.requests == 0 ? 1 : 0;
}
