#pragma once

// The listener: binds the address, accepts connections and spreads them over the event loops.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "event/reactor.hpp"
#include "support/file_descriptor.hpp"

namespace depot::event {

// The failure that ended (or prevented) listening, with its text, such as
// "listen tcp :8080: bind: address already in use".
struct ListenError {
    std::error_code code;
    std::string text;
    explicit operator bool() const noexcept { return static_cast<bool>(code); }
};

// One listening socket and the event loops it feeds, one reactor per thread. Accepted sockets are
// handed to the loops round-robin; what serves them is the owner's, and stays on its loop for life.
class Listener {
public:
    // Starts serving an accepted socket: called on the thread of `loop`, the loop chosen for it,
    // with the connected non-blocking socket and its peer ("host:port"). It must not throw: a
    // failure ends that socket alone.
    using Start =
        std::function<void(Reactor& loop, support::FileDescriptor socket, std::string peer)>;
    // Writes one log line made of `parts`, allocating nothing, so that the line of a failure for
    // want of memory is still written.
    using Log = void (*)(std::initializer_list<std::string_view> parts) noexcept;

    // `loops` 0 means one per CPU that the process can keep busy: those of its affinity mask, but
    // no more than its control group's CPU quota allows (support::usableCpuCount).
    Listener(unsigned loops, Start start, Log log);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens the listening socket on `address` ("host:port"; an empty host means every local
    // address, on one dual-stack socket where the system has IPv6).
    [[nodiscard]] ListenError listen(std::string_view address);
    // The port the listening socket is bound to.
    [[nodiscard]] int port() const noexcept { return port_; }
    // Runs the loops, the accepting fiber on the first, until accepting fails (or stop() is
    // called); returns the failure.
    [[nodiscard]] ListenError serve();
    // Ends serve(): every connection is cut off.
    void stop();

private:
    void acceptLoop();
    void handOff(support::FileDescriptor socket, std::string peer);

    Start start_;
    Log log_;
    unsigned loopCount_;
    support::FileDescriptor socket_;
    int port_ = 0;
    std::string boundAddress_;  // as the socket reports it, such as "[::]:8080"
    std::vector<std::unique_ptr<Reactor>> reactors_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> nextReactor_{0};
    ListenError acceptError_;
};

}  // namespace depot::event
