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

#include "http_client.hpp"

namespace {

using depot::bench::parseResponseHead;
using depot::bench::ResponseHead;
using depot::bench::Target;

using Clock = std::chrono::steady_clock;

constexpr std::size_t readPiece = 1 << 20;
constexpr std::size_t headLimit = 64 * 1024;
// A server that refuses every connection should not keep the client spinning until the deadline.
constexpr std::uint64_t errorLimitWithoutAnswer = 1000;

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
        const int rc = connect(fd_, reinterpret_cast<const sockaddr*>(&target_.address),
                               target_.addressLength);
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
            const ssize_t n =
                ::send(fd_, request.data() + sent_, request.size() - sent_, MSG_NOSIGNAL);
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
    const std::optional<depot::bench::LoadArguments> arguments =
        depot::bench::parseLoadArguments(argc, argv, "bulk_client", 10000);
    if (!arguments) {
        return usage();
    }
    const Target& target = arguments->target;
    const auto connections = static_cast<int>(arguments->connections);
    const double seconds = arguments->seconds;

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
        pool.push_back(std::make_unique<Connection>(target, epoll, totals));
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
            auto* connection =
                static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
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
