// A client that holds keep-alive connections idle, for the memory row of bench/run.sh. It opens
// CONNECTIONS connections to URL, a few at a time, sends one GET on each and reads its answer, then
// keeps them all open and silent until SECONDS have passed since it started, or until SIGTERM or
// SIGINT. What the server's memory grows by while they are held is what idle connections cost it.
//
// Usage: idle_client URL CONNECTIONS SECONDS
//   URL as for bulk_client: http://HOST:PORT/PATH with an IP literal, loopback in practice.
//
// Prints two lines on standard output:
//   ready held=H errors=E non2xx=N seconds=S   once every connection is answered or has failed
//   done held=H dropped=D                      at exit
// `held` counts connections open and idle after their answer. `errors` counts connections that
// could not connect, got no well-framed keep-alive answer, or were not answered in time. `dropped`
// counts held connections that the server closed. Exits 1 when none was held, 2 on a usage error.

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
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

// Connections in progress at once: few enough that the server's accept queue never overflows
// (a dropped SYN costs a second of retransmission), enough to open 10,000 in about a second.
constexpr std::size_t window = 128;
constexpr std::size_t readPiece = 64 * 1024;
constexpr std::size_t headLimit = 64 * 1024;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

struct Counts {
    std::size_t held = 0;
    std::size_t inProgress = 0;
    std::uint64_t errors = 0;
    std::uint64_t non2xx = 0;
    std::uint64_t dropped = 0;
};

class Connection {
public:
    enum class State { unopened, sending, reading, idle, closed };

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { closeSocket(); }

    [[nodiscard]] State state() const noexcept { return state_; }

    // Connects and starts the request; `index` comes back with every event of this socket.
    void open(const Target& target, int epoll, std::uint64_t index, Counts& counts) {
        ++counts.inProgress;
        fd_ = socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail(counts);
            return;
        }
        const int rc =
            connect(fd_, reinterpret_cast<const sockaddr*>(&target.address), target.addressLength);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = index;
        if ((rc != 0 && errno != EINPROGRESS) ||
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &event) != 0) {
            fail(counts);
            return;
        }
        state_ = State::sending;
    }

    // Handles readiness of the socket. `buffer` is shared scratch space of readPiece bytes.
    void onReady(const Target& target,
                 int epoll,
                 std::uint64_t index,
                 std::uint32_t events,
                 char* buffer,
                 Counts& counts) {
        switch (state_) {
            case State::sending:
                if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
                    fail(counts);
                    return;
                }
                send(target, epoll, index, counts);
                return;
            case State::reading:
                receive(buffer, counts);
                return;
            case State::idle:
                // A held connection hears nothing until the server closes it.
                ++counts.dropped;
                --counts.held;
                closeSocket();
                return;
            case State::unopened:
            case State::closed:
                return;
        }
    }

    // Gives up on a connection whose answer has not come.
    void abandon(Counts& counts) {
        if (state_ == State::sending || state_ == State::reading) {
            fail(counts);
        }
    }

private:
    void send(const Target& target, int epoll, std::uint64_t index, Counts& counts) {
        const std::string& request = target.request;
        while (sent_ < request.size()) {
            const ssize_t n =
                ::send(fd_, request.data() + sent_, request.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    fail(counts);
                }
                return;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        // From here on the socket is watched for the answer, and then for the server closing it.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = index;
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd_, &event);
        state_ = State::reading;
    }

    void receive(char* buffer, Counts& counts) {
        const ssize_t n = read(fd_, buffer, readPiece);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            fail(counts);
            return;
        }
        const std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (remaining_ < 0) {
            takeHead(bytes, counts);
        } else {
            takeBody(bytes.size(), counts);
        }
    }

    void takeHead(std::string_view bytes, Counts& counts) {
        head_.append(bytes);
        const std::size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (head_.size() > headLimit) {
                fail(counts);
            }
            return;
        }
        const std::optional<ResponseHead> head =
            parseResponseHead(std::string_view(head_).substr(0, end + 2));
        // An answer that closes the connection leaves nothing to hold.
        if (!head || head->close) {
            fail(counts);
            return;
        }
        if (head->status < 200 || head->status > 399) {
            ++counts.non2xx;
        }
        remaining_ = head->contentLength;
        const std::size_t bodyBytes = head_.size() - (end + 4);
        head_ = std::string();
        takeBody(bodyBytes, counts);
    }

    void takeBody(std::size_t n, Counts& counts) {
        if (static_cast<std::int64_t>(n) > remaining_) {
            // Bytes past the body: nothing was pipelined, so the framing is wrong.
            fail(counts);
            return;
        }
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) {
            state_ = State::idle;
            --counts.inProgress;
            ++counts.held;
        }
    }

    void fail(Counts& counts) {
        ++counts.errors;
        --counts.inProgress;
        closeSocket();
    }

    void closeSocket() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        state_ = State::closed;
    }

    int fd_ = -1;
    State state_ = State::unopened;
    std::size_t sent_ = 0;
    std::string head_;
    std::int64_t remaining_ = -1;  // body bytes still to come; -1 while the head is read
};

class IdleClient {
public:
    IdleClient(const Target& target, std::size_t connections, Clock::time_point deadline)
        : target_(target),
          deadline_(deadline),
          connections_(connections),
          buffer_(std::make_unique<char[]>(readPiece)),
          events_(window + 64) {}

    IdleClient(const IdleClient&) = delete;
    IdleClient& operator=(const IdleClient&) = delete;
    ~IdleClient() {
        connections_.clear();
        if (epoll_ >= 0) {
            close(epoll_);
        }
    }

    [[nodiscard]] bool start() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        return epoll_ >= 0;
    }

    // Opens every connection, `window` at a time, until each is held or has failed. Connections
    // still waiting at the deadline or at a stop request are given up.
    void openAll() {
        while (!stopRequested && Clock::now() < deadline_) {
            while (counts_.inProgress < window && next_ < connections_.size()) {
                connections_[next_].open(target_, epoll_, next_, counts_);
                ++next_;
            }
            if (counts_.inProgress == 0 && next_ == connections_.size()) {
                return;
            }
            waitOnce();
        }
        for (Connection& connection : connections_) {
            connection.abandon(counts_);
        }
        counts_.errors += connections_.size() - next_;
        next_ = connections_.size();
    }

    // Keeps the connections until the deadline or a stop request, noting those the server closes.
    void hold() {
        while (!stopRequested && Clock::now() < deadline_) {
            waitOnce();
        }
    }

    [[nodiscard]] const Counts& counts() const noexcept { return counts_; }

private:
    void waitOnce() {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        const int ready =
            epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeout);
        for (int i = 0; i < ready; ++i) {
            const epoll_event& event = events_[static_cast<std::size_t>(i)];
            connections_[event.data.u64].onReady(target_, epoll_, event.data.u64, event.events,
                                                 buffer_.get(), counts_);
        }
    }

    const Target& target_;
    Clock::time_point deadline_;
    std::vector<Connection> connections_;
    std::unique_ptr<char[]> buffer_;
    std::vector<epoll_event> events_;
    int epoll_ = -1;
    std::size_t next_ = 0;  // the first connection not yet opened
    Counts counts_;
};

// Raises the descriptor limit as far as allowed. Returns false when `needed` do not fit.
bool allowDescriptors(std::size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

void onStopSignals() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    // No SA_RESTART: the signal cuts epoll_wait short.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int usage() {
    std::fputs("usage: idle_client URL CONNECTIONS SECONDS\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<depot::bench::LoadArguments> arguments =
        depot::bench::parseLoadArguments(argc, argv, "idle_client", 50000);
    if (!arguments) {
        return usage();
    }
    const Target& target = arguments->target;
    const auto connections = static_cast<std::size_t>(arguments->connections);
    const double seconds = arguments->seconds;
    if (!allowDescriptors(connections + 16)) {
        std::fprintf(stderr, "idle_client: the descriptor limit is below %zu\n", connections + 16);
        return 1;
    }
    onStopSignals();

    const Clock::time_point start = Clock::now();
    IdleClient client(target, connections,
                      start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds)));
    if (!client.start()) {
        std::perror("epoll_create1");
        return 1;
    }
    client.openAll();
    const std::chrono::duration<double> took = Clock::now() - start;
    const Counts& counts = client.counts();
    std::printf("ready held=%zu errors=%llu non2xx=%llu seconds=%.3f\n", counts.held,
                static_cast<unsigned long long>(counts.errors),
                static_cast<unsigned long long>(counts.non2xx), took.count());
    std::fflush(stdout);

    client.hold();
    std::printf("done held=%zu dropped=%llu\n", counts.held,
                static_cast<unsigned long long>(counts.dropped));
    return counts.held == 0 ? 1 : 0;
}
