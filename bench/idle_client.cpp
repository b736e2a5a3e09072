// A client that holds connections waiting in one state, for the memory rows of bench/run.sh. It
// opens CONNECTIONS connections to URL, a few at a time, brings each into the state that MODE
// names, then keeps them all there until SECONDS have passed since it started, or until SIGTERM or
// SIGINT. What the server's memory grows by while they are held is what that state costs it.
//
// Usage: idle_client URL CONNECTIONS SECONDS [MODE]
//   URL as for bulk_client: http://HOST:PORT/PATH with an IP literal, loopback in practice.
//   MODE, the state each connection is held in (idle when left out):
//     idle          one GET of PATH answered, then silent on a keep-alive connection
//     silent        connected, nothing sent
//     stalled-head  half a GET head sent (its last fields and the blank line never come)
//     stalled-body  a GET with Content-Length: 100000 and 10 bytes of body sent; the rest of the
//                   body never comes. Held once sent: a server may answer at once and throw the
//                   body away as it comes, or wait for the body first; an answer is read when it
//                   comes and the connection stays held
//     slow-reader   a GET of PATH sent, not one byte of the answer read once it starts to come
//     long-query    as slow-reader, with a query of 256 KiB: where PATH is answered with a
//                   redirect that repeats the query (an index file's name), the head alone is
//                   longer than the socket takes
//     burst         not held: a GET of PATH with a 16 KB head on every connection at once (all
//                   but its last two bytes on each, a second for the server to read them, then
//                   the rest on all), the answers read and every connection closed; the client
//                   exits when all are done
//
// Prints two lines on standard output:
//   ready held=H errors=E non2xx=N seconds=S   once every connection is held or has failed
//   done held=H dropped=D non2xx=N             at exit (N also counts stalled-body answers)
// `held` counts connections open in their state (in burst mode: those answered and closed).
// `errors` counts connections that could not connect, got no well-framed answer, or did not reach
// their state in time. `dropped` counts held connections that the server closed or wrote to when
// it should have waited. Exits 1 when none was held, 2 on a usage error.

#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <utility>
#include <vector>

#include "http_client.hpp"

namespace {

using depot::bench::allowDescriptors;
using depot::bench::parseResponseHead;
using depot::bench::ResponseHead;
using depot::bench::Target;
using Clock = std::chrono::steady_clock;

// Connections in progress at once: few enough that the server's accept queue never overflows
// (a dropped SYN costs a second of retransmission), enough to open 10,000 in about a second.
constexpr std::size_t window = 128;
constexpr std::size_t readPiece = 64 * 1024;
constexpr std::size_t headLimit = 64 * 1024;
// Bytes of the burst's head: fields of 170 bytes, fewer than 100 of them (a limit some servers
// have), none near the 8 KiB that some allow for one field.
constexpr std::size_t burstHeadBytes = 16 * 1024;
constexpr std::size_t burstFieldBytes = 170;
// The slow reader's receive buffer and segment size: small, so that the server's answer stops in
// the server, not in the kernel's buffers at both ends of the loopback connection.
constexpr int slowReaderBuffer = 4096;
constexpr int slowReaderSegment = 1024;
// How long the burst's heads wait unfinished, so that the server holds every one of them at once.
constexpr std::chrono::seconds burstPause{1};

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

enum class Mode { idle, silent, stalledHead, stalledBody, slowReader, longQuery, burst };

// The modes whose connections read nothing of an answer once it starts to come.
bool readsSlowly(Mode mode) {
    return mode == Mode::slowReader || mode == Mode::longQuery;
}

std::optional<Mode> parseMode(std::string_view text) {
    constexpr std::pair<std::string_view, Mode> names[] = {
        {"idle", Mode::idle},
        {"silent", Mode::silent},
        {"stalled-head", Mode::stalledHead},
        {"stalled-body", Mode::stalledBody},
        {"slow-reader", Mode::slowReader},
        {"long-query", Mode::longQuery},
        {"burst", Mode::burst},
    };
    for (const auto& [name, mode] : names) {
        if (text == name) {
            return mode;
        }
    }
    return std::nullopt;
}

// What every connection of one mode sends, and whether it reads an answer before it is held.
struct Plan {
    Mode mode = Mode::idle;
    std::string request;
    std::size_t firstPart = 0;  // burst: the bytes sent before the pause
    bool readsAnswer = true;
};

Plan makePlan(const Target& target, Mode mode) {
    const std::string& full = target.request;
    const std::size_t pathEnd = full.find(" HTTP/1.1\r\n");
    const std::size_t headEnd = full.size() - 2;  // where the blank line starts
    const std::string path = full.substr(4, pathEnd - 4);
    Plan plan;
    plan.mode = mode;
    switch (mode) {
        case Mode::idle:
        case Mode::slowReader:
            plan.request = full;
            plan.readsAnswer = mode == Mode::idle;
            break;
        case Mode::longQuery:
            plan.request = "GET " + path + "?" + std::string(256 << 10, 'q') +
                           full.substr(pathEnd);
            plan.readsAnswer = false;
            break;
        case Mode::silent:
            plan.readsAnswer = false;
            break;
        case Mode::stalledHead:
            plan.request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\n";
            plan.readsAnswer = false;
            break;
        case Mode::stalledBody:
            plan.request =
                full.substr(0, headEnd) + "Content-Length: 100000\r\n\r\n" + std::string(10, 'b');
            plan.readsAnswer = false;
            break;
        case Mode::burst: {
            std::string head = full.substr(0, headEnd);
            for (int field = 0; head.size() + 2 < burstHeadBytes; ++field) {
                std::string line = "X-Filler-" + std::to_string(field) + ": ";
                line.append(burstFieldBytes - 2 - line.size(), 'f');
                head += line + "\r\n";
            }
            plan.request = head + "\r\n";
            plan.firstPart = plan.request.size() - 2;
            break;
        }
    }
    return plan;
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
    // `starting`: a slow reader's request is sent and the first byte of its answer is awaited.
    enum class State { unopened, sending, reading, starting, paused, held, closed };

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { closeSocket(); }

    [[nodiscard]] State state() const noexcept { return state_; }

    // Connects and starts the request; `index` comes back with every event of this socket.
    void open(
        const Target& target, const Plan& plan, int epoll, std::uint64_t index, Counts& counts) {
        ++counts.inProgress;
        fd_ = socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail(counts);
            return;
        }
        if (readsSlowly(plan.mode)) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &slowReaderBuffer, sizeof slowReaderBuffer);
            setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &slowReaderSegment, sizeof slowReaderSegment);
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
        sendUntil_ = plan.mode == Mode::burst ? plan.firstPart : plan.request.size();
        state_ = State::sending;
    }

    // Handles readiness of the socket. `buffer` is shared scratch space of readPiece bytes.
    void onReady(const Plan& plan,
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
                send(plan, epoll, index, counts);
                return;
            case State::reading:
                receive(plan, buffer, counts);
                return;
            case State::starting: {
                if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
                    fail(counts);
                    return;
                }
                // The answer has started: from here on only the server closing is news.
                epoll_event event{};
                event.events = EPOLLRDHUP;
                event.data.u64 = index;
                epoll_ctl(epoll, EPOLL_CTL_MOD, fd_, &event);
                state_ = State::held;
                --counts.inProgress;
                ++counts.held;
                return;
            }
            case State::paused:
                // The server answered or closed before the head was whole.
                fail(counts);
                return;
            case State::held:
                if (plan.mode == Mode::stalledBody && (events & EPOLLIN) != 0 &&
                    readAnswer(buffer, counts)) {
                    return;
                }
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

    // Burst mode: sends the rest of the head of a paused connection.
    void resume(const Plan& plan, int epoll, std::uint64_t index, Counts& counts) {
        if (state_ != State::paused) {
            return;
        }
        --counts.held;
        ++counts.inProgress;
        sendUntil_ = plan.request.size();
        state_ = State::sending;
        send(plan, epoll, index, counts);
    }

    // Gives up on a connection that has not reached its state.
    void abandon(Counts& counts) {
        if (state_ == State::sending || state_ == State::reading || state_ == State::starting) {
            fail(counts);
        }
    }

private:
    void send(const Plan& plan, int epoll, std::uint64_t index, Counts& counts) {
        const std::string& request = plan.request;
        while (sent_ < sendUntil_) {
            const ssize_t n = ::send(fd_, request.data() + sent_, sendUntil_ - sent_, MSG_NOSIGNAL);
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
        if (plan.mode == Mode::burst && sent_ < request.size()) {
            state_ = State::paused;
            --counts.inProgress;
            ++counts.held;
        } else if (readsSlowly(plan.mode)) {
            state_ = State::starting;
        } else if (!plan.readsAnswer) {
            state_ = State::held;
            --counts.inProgress;
            ++counts.held;
        } else {
            state_ = State::reading;
        }
    }

    // A stalled body's answer: read and dropped; false when the server closed the connection.
    bool readAnswer(char* buffer, Counts& counts) {
        const ssize_t n = read(fd_, buffer, readPiece);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        if (!answered_) {
            answered_ = true;
            if (n < 10 || (buffer[9] != '2' && buffer[9] != '3')) {
                ++counts.non2xx;
            }
        }
        return true;
    }

    void receive(const Plan& plan, char* buffer, Counts& counts) {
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
            takeHead(plan, bytes, counts);
        } else {
            takeBody(plan, bytes.size(), counts);
        }
    }

    void takeHead(const Plan& plan, std::string_view bytes, Counts& counts) {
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
        // An answer that closes the connection leaves nothing to hold (the burst closes anyway).
        if (!head || (head->close && plan.mode != Mode::burst)) {
            fail(counts);
            return;
        }
        if (head->status < 200 || head->status > 399) {
            ++counts.non2xx;
        }
        remaining_ = head->contentLength;
        const std::size_t bodyBytes = head_.size() - (end + 4);
        head_ = std::string();
        takeBody(plan, bodyBytes, counts);
    }

    void takeBody(const Plan& plan, std::size_t n, Counts& counts) {
        if (static_cast<std::int64_t>(n) > remaining_) {
            // Bytes past the body: nothing was pipelined, so the framing is wrong.
            fail(counts);
            return;
        }
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) {
            --counts.inProgress;
            ++counts.held;
            if (plan.mode == Mode::burst) {
                closeSocket();
            } else {
                state_ = State::held;
            }
        }
    }

    void fail(Counts& counts) {
        if (state_ == State::paused || state_ == State::held) {
            --counts.held;
        } else {
            --counts.inProgress;
        }
        ++counts.errors;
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
    std::size_t sendUntil_ = 0;
    std::string head_;
    std::int64_t remaining_ = -1;  // body bytes still to come; -1 while the head is read
    bool answered_ = false;        // stalled body: the answer has begun
};

class IdleClient {
public:
    IdleClient(const Target& target,
               const Plan& plan,
               std::size_t connections,
               Clock::time_point deadline)
        : target_(target),
          plan_(plan),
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
    // still on their way at the deadline or at a stop request are given up. In burst mode the
    // paused connections then all send the rest of their heads and are answered and closed.
    void openAll() {
        while (!stopRequested && Clock::now() < deadline_) {
            while (counts_.inProgress < window && next_ < connections_.size()) {
                connections_[next_].open(target_, plan_, epoll_, next_, counts_);
                ++next_;
            }
            if (counts_.inProgress == 0 && next_ == connections_.size()) {
                break;
            }
            waitOnce();
        }
        if (plan_.mode == Mode::burst && counts_.inProgress == 0) {
            const Clock::time_point resumeAt = Clock::now() + burstPause;
            while (!stopRequested && Clock::now() < resumeAt) {
                waitOnce();
            }
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                connections_[i].resume(plan_, epoll_, i, counts_);
            }
            while (!stopRequested && Clock::now() < deadline_ && counts_.inProgress > 0) {
                waitOnce();
            }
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
            connections_[event.data.u64].onReady(plan_, epoll_, event.data.u64, event.events,
                                                 buffer_.get(), counts_);
        }
    }

    const Target& target_;
    const Plan& plan_;
    Clock::time_point deadline_;
    std::vector<Connection> connections_;
    std::unique_ptr<char[]> buffer_;
    std::vector<epoll_event> events_;
    int epoll_ = -1;
    std::size_t next_ = 0;  // the first connection not yet opened
    Counts counts_;
};

void onStopSignals() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    // No SA_RESTART: the signal cuts epoll_wait short.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int usage() {
    std::fputs(
        "usage: idle_client URL CONNECTIONS SECONDS "
        "[idle|silent|stalled-head|stalled-body|slow-reader|long-query|burst]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Mode> mode = Mode::idle;
    if (argc == 5) {
        mode = parseMode(argv[4]);
        --argc;
    }
    const std::optional<depot::bench::LoadArguments> arguments =
        depot::bench::parseLoadArguments(argc, argv, "idle_client", 50000);
    if (!arguments || !mode) {
        return usage();
    }
    const Target& target = arguments->target;
    const Plan plan = makePlan(target, *mode);
    const auto connections = static_cast<std::size_t>(arguments->connections);
    const double seconds = arguments->seconds;
    if (!allowDescriptors(connections + 16)) {
        std::fprintf(stderr, "idle_client: the descriptor limit is below %zu\n", connections + 16);
        return 1;
    }
    onStopSignals();

    const Clock::time_point start = Clock::now();
    IdleClient client(target, plan, connections,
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

    if (*mode != Mode::burst) {
        client.hold();
    }
    std::printf("done held=%zu dropped=%llu non2xx=%llu\n", counts.held,
                static_cast<unsigned long long>(counts.dropped),
                static_cast<unsigned long long>(counts.non2xx));
    return counts.held == 0 ? 1 : 0;
}
