#pragma once

// The listener: binds the address, accepts connections and spreads them over the event loops.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "event/reactor.hpp"
#include "support/file_descriptor.hpp"

namespace depot::transport {

class RequestHandler;

// The failure that ended (or prevented) serving, with its text, such as
// "listen tcp :8080: bind: address already in use".
struct ServerError {
    std::error_code code;
    std::string text;
    explicit operator bool() const noexcept { return static_cast<bool>(code); }
};

// The HTTP/1.x server: one listening socket, one reactor per thread, one fiber per connection.
// Connections are handed to the reactors round-robin and stay on theirs for life.
class ConnectionServer {
public:
    // `threads` 0 means one per CPU that the process can keep busy: those of its affinity mask,
    // but no more than its control group's CPU quota allows (support::usableCpuCount).
    explicit ConnectionServer(RequestHandler& handler, unsigned threads = 0);
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Opens the listening socket on `address` ("host:port"; an empty host means every local
    // address, on one dual-stack socket where the system has IPv6).
    [[nodiscard]] ServerError listen(std::string_view address);
    // The port the listening socket is bound to.
    [[nodiscard]] int port() const noexcept { return port_; }
    // Serves until the accept loop fails (or stop() is called); returns the failure.
    [[nodiscard]] ServerError serve();
    // listen, then serve.
    [[nodiscard]] ServerError run(std::string_view address);
    // Ends serve(): every connection is cut off. For tests; the program never stops its server.
    void stop();

private:
    void acceptLoop();
    void handOff(support::FileDescriptor socket, std::string peer);

    RequestHandler& handler_;
    unsigned threadCount_;
    support::FileDescriptor listener_;
    int port_ = 0;
    std::string listenAddress_;  // as passed to listen
    std::string boundAddress_;   // as the socket reports it, such as "[::]:8080"
    std::vector<std::unique_ptr<event::Reactor>> reactors_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> nextReactor_{0};
    ServerError acceptError_;
};

}  // namespace depot::transport
