// The listen address, the listening socket, the accept loop and the hand-off of sockets to the
// event loops.

#include "event/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "event/socket_address.hpp"
#include "support/duration_text.hpp"
#include "support/file_descriptor.hpp"
#include "support/usable_cpus.hpp"

namespace depot::event {
namespace {

// The system's description of an error, as it reads in the middle of a sentence.
std::string errorDescription(int error) {
    std::string text = std::strerror(error);
    // Lowers a leading capital unless a second capital follows it: "Address already in use"
    // becomes "address already in use", while a text that opens with an acronym keeps its case.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] + 32);
    }
    return text;
}

// Callers pass `errno` straight in as `error`, so it is read before the strings built here can
// change it. The code must not be 0, or the result would test as no failure.
ListenError systemFailure(std::string_view operation,
                          std::string_view address,
                          std::string_view call,
                          int error) {
    ListenError failure;
    failure.code = std::error_code(error, std::system_category());
    failure.text = std::string(operation) + " tcp " + std::string(address) + ": " +
                   std::string(call) + ": " + errorDescription(error);
    return failure;
}

int listenBacklog() {
    const std::optional<std::string> text = support::readWholeFile("/proc/sys/net/core/somaxconn");
    long value = 0;
    // `from_chars` stops at the first character that is no digit, so a newline at the end of the
    // file does no harm. An unreadable file, a malformed number or one below 1 falls through to
    // 128.
    if (text &&
        std::from_chars(text->data(), text->data() + text->size(), value).ec == std::errc{} &&
        value > 0) {
        return static_cast<int>(std::min<long>(value, 65535));
    }
    return 128;
}

// "host:port" with an optional bracketed IPv6 host; false when it is not an address this server
// can listen on.
bool resolveAddress(std::string_view address,
                    sockaddr_storage& out,
                    socklen_t& length,
                    bool& wildcard) {
    // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    // At most five digits get through, so `stoi` can neither throw nor overflow; 99999 still
    // reaches the range check below. Port 0 is accepted and leaves the choice to the system.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int portNumber = std::stoi(port);
    if (portNumber > 65535) {
        return false;
    }
    // `inet_pton` takes the bare address, without brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // The one name accepted: `inet_pton` parses numeric addresses and looks nothing up.
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    out = {};
    wildcard = host.empty();
    // Both references view the same storage. The family written by the branch that matches tells
    // `listen` which kind of socket to open.
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    if (wildcard || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(portNumber));
        if (wildcard) {
            v6.sin6_addr = in6addr_any;
        }
        length = sizeof v6;
        return true;
    }
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(portNumber));
        length = sizeof v4;
        return true;
    }
    return false;
}

// Accepted sockets inherit these from the listening socket, so that a connection costs no option
// calls of its own: no delay for small writes, and keep-alive probes after 15 s of silence, every
// 15 s.
void setConnectionOptions(int listener) {
    const int on = 1;
    const int seconds = 15;
    ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(listener, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(listener, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The log line of a temporary accept failure, dropped when the memory to compose it is lacking.
void logAcceptRetry(Listener::Log log,
                    std::string_view boundAddress,
                    int error,
                    std::chrono::milliseconds delay) noexcept {
    try {
        // The composed string is a temporary that lives until the call returns, so the view passed
        // to `log` stays valid. Composing it can throw, which must not leave this `noexcept`
        // function.
        log({"Accept error: " + systemFailure("accept", boundAddress, "accept4", error).text +
             "; retrying in " + support::durationText(delay)});
    } catch (const std::exception&) {
        // dropped
    }
}

}  // namespace

Listener::Listener(unsigned loops, Start start, Log log)
    : start_(std::move(start)),
      log_(log),
      loopCount_(loops == 0 ? support::usableCpuCount() : loops) {
    // All reactors exist before any thread starts and the vector does not change afterwards, so
    // the loops and `stop` can read it without a lock.
    for (unsigned i = 0; i < loopCount_; ++i) {
        reactors_.push_back(std::make_unique<Reactor>());
    }
}

ListenError Listener::listen(std::string_view address) {
    sockaddr_storage bindAddress{};
    socklen_t length = 0;
    bool wildcard = false;
    if (!resolveAddress(address, bindAddress, length, wildcard)) {
        // No system call has failed here, so EINVAL supplies the code and the text.
        return systemFailure("listen", address, "resolve", EINVAL);
    }
    support::FileDescriptor socket(
        ::socket(bindAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Only the wildcard falls back: an explicit IPv6 address has no IPv4 counterpart to bind.
    if (!socket && wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        // No IPv6 here: every local IPv4 address instead.
        const auto port = reinterpret_cast<sockaddr_in6&>(bindAddress).sin6_port;
        // The port was copied out first because this clears the storage it lay in. It is already
        // in network byte order and goes back unconverted.
        bindAddress = {};
        auto& v4 = reinterpret_cast<sockaddr_in&>(bindAddress);
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof v4;
        socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!socket) {
        return systemFailure("listen", address, "socket", errno);
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set explicitly, as the system's default may be IPv6 only, and before `bind`, after which it
    // can no longer change.
    if (bindAddress.ss_family == AF_INET6 && wildcard) {
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bindAddress), length) != 0) {
        return systemFailure("listen", address, "bind", errno);
    }
    // Must precede `listen`: from then on connections can complete, and they take the options the
    // listener has at that time.
    setConnectionOptions(socket.get());
    if (::listen(socket.get(), listenBacklog()) != 0) {
        return systemFailure("listen", address, "listen", errno);
    }
    // Asks the socket itself, since with port 0 only the system knows the port it chose.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    boundAddress_ = socketAddressText(bound);
    port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    // Stored last, so a failure on the way leaves the members as they were.
    socket_ = std::move(socket);
    return {};
}

ListenError Listener::serve() {
    // Starts at 1 because the first reactor runs on the calling thread; with one loop no thread is
    // started.
    for (unsigned i = 1; i < loopCount_; ++i) {
        threads_.emplace_back([reactor = reactors_[i].get()] { reactor->run(); });
    }
    Reactor& first = *reactors_[0];
    first.spawn([this] { acceptLoop(); });
    first.run();
    // Every loop must be told to stop before the joins, or they would wait forever. Repeating a
    // stop is harmless: it sets a flag and wakes the loop.
    for (auto& reactor : reactors_) {
        reactor->stop();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    // Written only by the accepting fiber, which ran on this thread, so it needs no lock. It is
    // empty after a plain `stop()`.
    return acceptError_;
}

void Listener::stop() {
    for (auto& reactor : reactors_) {
        reactor->stop();
    }
}

void Listener::handOff(support::FileDescriptor socket, std::string peer) {
    // With 4 reactors, successive sockets go to 0, 1, 2, 3, 0. The counter orders no other data,
    // so relaxed is enough.
    const std::size_t index =
        nextReactor_.fetch_add(1, std::memory_order_relaxed) % reactors_.size();
    Reactor& target = *reactors_[index];
    // Already on the chosen loop's thread: no job or wakeup is needed.
    if (&target == Reactor::current()) {
        start_(target, std::move(socket), std::move(peer));
        return;
    }
    // Posted jobs are std::function, which must be copyable, so the socket travels in a shared
    // holder; a job that never runs (its loop stopped first) still closes it.
    auto owned = std::make_shared<support::FileDescriptor>(std::move(socket));
    // Runs on the target's thread from `runPosted`, which catches nothing; this is why `start_`
    // must not throw.
    target.post([&target, this, owned, peer = std::move(peer)]() mutable {
        start_(target, std::move(*owned), std::move(peer));
    });
}

void Listener::acceptLoop() {
    Reactor& reactor = *Reactor::current();
    // Lives on this fiber's stack while epoll holds its address, hence the `unwatch` before
    // returning.
    IoWatch watch;
    watch.fd = socket_.get();
    std::chrono::milliseconds delay{0};
    while (!reactor.stopping()) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Accepts until EAGAIN before waiting: the watch is edge-triggered, so connections left in
        // the queue would not be reported again.
        support::FileDescriptor socket(::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer),
                                                 &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            const int error = errno;
            if (error == EAGAIN) {
                // False means either a stop or a failed registration; only the latter is an error,
                // with `errno` from `epoll_ctl`.
                if (!reactor.waitReadable(watch) && !reactor.stopping()) {
                    acceptError_ = systemFailure("accept", boundAddress_, "epoll_ctl", errno);
                    break;
                }
                continue;
            }
            // Concerns this one attempt or connection, not the listening socket.
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error == EMFILE || error == ENFILE || error == ETIMEDOUT) {
                // Waits 5, 10, 20 and so on up to 640 ms, then 1000 ms each time, until an accept
                // succeeds.
                delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(delay * 2, std::chrono::milliseconds(1000));
                logAcceptRetry(log_, boundAddress_, error, delay);
                try {
                    // Suspends this fiber alone; the loop's connections go on and may free
                    // descriptors meanwhile.
                    reactor.sleepFor(delay);
                } catch (const std::bad_alloc&) {
                    // No memory for the timer: the retry comes at once.
                }
                continue;
            }
            acceptError_ = systemFailure("accept", boundAddress_, "accept4", error);
            break;
        }
        delay = std::chrono::milliseconds(0);
        try {
            handOff(std::move(socket), socketAddressText(peer));
        } catch (const std::exception& failure) {
            // No memory to hand the connection over: it ends with its socket, and the loop goes
            // on accepting.
            log_({"connection failed: ", failure.what()});
        }
    }
    reactor.unwatch(watch);
    // The first reactor ends once its connections are gone; stop cuts them off.
    for (auto& other : reactors_) {
        // Includes this fiber's own reactor, whose `run` then returns to `serve`.
        other->stop();
    }
}

}  // namespace depot::event
