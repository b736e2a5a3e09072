// A client that times fresh requests while a server holds bursts of clients that do not read, for
// the burst-2k row of bench/run.sh. Three bursts run one after another; each opens CONNECTIONS
// connections to LARGE_URL (a 4 KiB receive buffer each), sends on each one GET of that file and
// reads nothing once the answer has started: in turn a whole-file GET, `Range: bytes=100-4999999`
// and `Range: bytes=0-999999,2000000-2999999` (the file must hold at least 5,000,000 bytes). A
// second after the burst is in place, it asks for SMALL_URL ten times, each on a new connection,
// one after another. Then every connection of the burst reads 12 bytes and closes with a reset,
// and a second later the next burst begins. While a burst comes in and while it is closed, a
// fresh request goes out every 50 ms too. Each is timed from the connect to the last byte of its
// answer.
//
// Usage: burst_client LARGE_URL SMALL_URL CONNECTIONS [PID...]
//   URLs as for bulk_client. PIDs name the server's processes, whose resident memory is summed.
//
// Prints one line per burst and one at the end on standard output:
//   burst kind=K held=H errors=E first_ms=F worst_ms=W during_ms=D rss_kib=R
//   done worst_ms=W first_worst_ms=F during_ms=D rss_kib=R errors=E
// `held` counts connections whose answer started; `errors` those that did not, and fresh requests
// that failed or took longer than 10 s (counted at 10 s). `first_ms` is the first of the ten fresh
// requests after the burst, `worst_ms` the slowest of them, `during_ms` the slowest made while the
// burst came in or was closed. `rss_kib` is read after the ten (while the burst is held), and in
// the `done` line 2 s after the last burst has closed. Exits 1 when a burst held nothing, 2 on a
// usage error.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace {

using depot::bench::allowDescriptors;
using depot::bench::parseResponseHead;
using depot::bench::Target;
using Clock = std::chrono::steady_clock;

// Connections on their way at once: the server's accept queue never overflows.
constexpr std::size_t window = 128;
constexpr int receiveBuffer = 4096;
constexpr int freshRequests = 10;
constexpr std::chrono::seconds settle{1};
constexpr std::chrono::seconds burstLimit{60};
constexpr std::chrono::milliseconds freshLimit{10000};
constexpr std::size_t bytesReadBeforeReset = 12;
constexpr std::chrono::milliseconds probeInterval{50};

struct BurstKind {
    const char* name;
    const char* fields;  // added to the request head
};

constexpr BurstKind kinds[] = {
    {"whole", ""},
    {"range", "Range: bytes=100-4999999\r\n"},
    {"multirange", "Range: bytes=0-999999,2000000-2999999\r\n"},
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The request of `target` with `fields` added at the end of its head.
std::string withFields(const Target& target, std::string_view fields) {
    std::string request = target.request;
    request.insert(request.size() - 2, fields);
    return request;
}

// Resident memory of the processes, in KiB.
long residentKib(const std::vector<int>& pids) {
    long total = 0;
    for (const int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) {
                total += std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
    }
    return total;
}

// Waits for `events` on `fd` until `deadline`; false on a timeout or an error.
bool await(int fd, short events, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd wait{fd, events, 0};
    return poll(&wait, 1, static_cast<int>(left.count())) == 1 && (wait.revents & POLLERR) == 0;
}

// One request on a new connection, read to the last byte of its answer: its time in ms, or
// nothing when it failed or took longer than the limit.
std::optional<double> freshRequest(const Target& target) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + freshLimit;
    const int fd = socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<double> took;
    std::string answer;
    char buffer[16384];
    std::int64_t length = -1;
    std::size_t headEnd = 0;
    if ((connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.addressLength) ==
             0 ||
         errno == EINPROGRESS) &&
        await(fd, POLLOUT, deadline) &&
        send(fd, target.request.data(), target.request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(target.request.size())) {
        while (await(fd, POLLIN, deadline)) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
            if (length < 0) {
                const std::size_t end = answer.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                const auto head = parseResponseHead(std::string_view(answer).substr(0, end + 2));
                if (!head || head->status != 200) {
                    break;
                }
                length = head->contentLength;
                headEnd = end + 4;
            }
            if (answer.size() - headEnd >= static_cast<std::size_t>(length)) {
                took = millisecondsSince(start);
                break;
            }
        }
    }
    close(fd);
    return took;
}

// Fresh requests made every `probeInterval` while a burst comes in and while it is closed: the
// slowest of them.
class Probe {
public:
    explicit Probe(const Target& target) : target_(target) {}

    // Makes a fresh request if the last one is `probeInterval` old.
    void maybeProbe() {
        if (Clock::now() - last_ < probeInterval) {
            return;
        }
        const std::optional<double> took = freshRequest(target_);
        worst_ = std::max(worst_, took ? *took : static_cast<double>(freshLimit.count()));
        errors_ += took ? 0 : 1;
        last_ = Clock::now();
    }

    [[nodiscard]] double worst() const noexcept { return worst_; }
    [[nodiscard]] std::uint64_t errors() const noexcept { return errors_; }

private:
    const Target& target_;
    Clock::time_point last_{};
    double worst_ = 0;
    std::uint64_t errors_ = 0;
};

// One connection of a burst: connected, its request sent, then held once its answer starts.
struct Held {
    int fd = -1;
    std::size_t sent = 0;
    bool started = false;
};

// Opens `count` connections, sends `request` on each and waits until every answer has started.
// Returns the connections; those that failed are closed (fd -1).
std::vector<Held> openBurst(const Target& target,
                            const std::string& request,
                            std::size_t count,
                            Probe& probe) {
    std::vector<Held> held(count);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> events(window);
    std::size_t next = 0;
    std::size_t inProgress = 0;
    const Clock::time_point deadline = Clock::now() + burstLimit;
    const auto drop = [&](Held& connection) {
        close(connection.fd);
        connection.fd = -1;
        --inProgress;
    };
    while (Clock::now() < deadline && (next < count || inProgress > 0)) {
        for (; inProgress < window && next < count; ++next) {
            Held& connection = held[next];
            connection.fd =
                socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (connection.fd < 0) {
                continue;
            }
            setsockopt(connection.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            ++inProgress;
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.u64 = next;
            if ((connect(connection.fd, reinterpret_cast<const sockaddr*>(&target.address),
                         target.addressLength) != 0 &&
                 errno != EINPROGRESS) ||
                epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
                drop(connection);
            }
        }
        probe.maybeProbe();
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
        for (int i = 0; i < ready; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            Held& connection = held[event.data.u64];
            if (connection.fd < 0) {
                continue;
            }
            if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) {
                drop(connection);
                continue;
            }
            if (connection.sent < request.size()) {
                const ssize_t n = send(connection.fd, request.data() + connection.sent,
                                       request.size() - connection.sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    drop(connection);
                    continue;
                }
                connection.sent += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
                if (connection.sent == request.size()) {
                    epoll_event wait{};
                    wait.events = EPOLLIN | EPOLLRDHUP;
                    wait.data.u64 = event.data.u64;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, connection.fd, &wait);
                }
                continue;
            }
            if ((event.events & EPOLLRDHUP) != 0) {
                drop(connection);
                continue;
            }
            // The answer has started: nothing more is read until the burst ends.
            epoll_ctl(epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
            connection.started = true;
            --inProgress;
        }
    }
    close(epoll);
    for (Held& connection : held) {
        if (connection.fd >= 0 && !connection.started) {
            close(connection.fd);
            connection.fd = -1;
        }
    }
    return held;
}

// Reads 12 bytes of every held connection and closes it with a reset.
void resetBurst(std::vector<Held>& held) {
    char bytes[bytesReadBeforeReset];
    const linger reset{1, 0};
    for (Held& connection : held) {
        if (connection.fd < 0) {
            continue;
        }
        (void)recv(connection.fd, bytes, sizeof bytes, 0);
        setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(connection.fd);
        connection.fd = -1;
    }
}

int usage() {
    std::fputs("usage: burst_client LARGE_URL SMALL_URL CONNECTIONS [PID...]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return usage();
    }
    const std::optional<Target> large = depot::bench::parseUrl(argv[1], "burst_client");
    const std::optional<Target> small = depot::bench::parseUrl(argv[2], "burst_client");
    std::size_t connections = 0;
    const std::string_view count = argv[3];
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), connections);
    if (!large || !small || ec != std::errc{} || end != count.data() + count.size() ||
        connections < 1 || connections > 50000) {
        return usage();
    }
    std::vector<int> pids;
    for (int i = 4; i < argc; ++i) {
        pids.push_back(std::atoi(argv[i]));
    }
    if (!allowDescriptors(connections + 16)) {
        std::fprintf(stderr, "burst_client: the descriptor limit is below %zu\n", connections + 16);
        return 1;
    }

    double worst = 0;
    double firstWorst = 0;
    double duringWorst = 0;
    std::uint64_t errors = 0;
    bool allHeld = true;
    for (const BurstKind& kind : kinds) {
        Probe probe(*small);
        std::vector<Held> held =
            openBurst(*large, withFields(*large, kind.fields), connections, probe);
        const auto started = static_cast<std::size_t>(
            std::count_if(held.begin(), held.end(), [](const Held& c) { return c.fd >= 0; }));
        std::uint64_t burstErrors = connections - started;
        allHeld = allHeld && started > 0;
        std::this_thread::sleep_for(settle);
        double first = 0;
        double burstWorst = 0;
        for (int i = 0; i < freshRequests; ++i) {
            const std::optional<double> took = freshRequest(*small);
            const double ms = took ? *took : static_cast<double>(freshLimit.count());
            burstErrors += took ? 0 : 1;
            if (i == 0) {
                first = ms;
            }
            burstWorst = std::max(burstWorst, ms);
        }
        const long rss = residentKib(pids);
        resetBurst(held);
        // The server closes the burst's connections meanwhile.
        for (const Clock::time_point until = Clock::now() + settle; Clock::now() < until;) {
            probe.maybeProbe();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        burstErrors += probe.errors();
        std::printf(
            "burst kind=%s held=%zu errors=%llu first_ms=%.2f worst_ms=%.2f during_ms=%.2f "
            "rss_kib=%ld\n",
            kind.name, started, static_cast<unsigned long long>(burstErrors), first, burstWorst,
            probe.worst(), rss);
        std::fflush(stdout);
        worst = std::max(worst, burstWorst);
        firstWorst = std::max(firstWorst, first);
        duringWorst = std::max(duringWorst, probe.worst());
        errors += burstErrors;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("done worst_ms=%.2f first_worst_ms=%.2f during_ms=%.2f rss_kib=%ld errors=%llu\n",
                worst, firstWorst, duringWorst, residentKib(pids),
                static_cast<unsigned long long>(errors));
    return allHeld ? 0 : 1;
}
