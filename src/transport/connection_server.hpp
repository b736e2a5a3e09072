#pragma once

// The HTTP/1.x server: a listener whose accepted sockets each become a connection.

#include <string_view>

#include "event/listener.hpp"

namespace depot::transport {

class RequestHandler;

// The failure that ended (or prevented) serving, with its text, such as
// "listen tcp :8080: bind: address already in use".
using ServerError = event::ListenError;

// One listening socket, one reactor per thread, one Connection per accepted socket, which stays
// on the reactor that the listener handed it to.
class ConnectionServer {
public:
    // `threads` 0 means one per CPU that the process can keep busy: those of its affinity mask,
    // but no more than its control group's CPU quota allows (support::usableCpuCount).
    explicit ConnectionServer(RequestHandler& handler, unsigned threads = 0);
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Opens the listening socket on `address` ("host:port"; an empty host means every local
    // address, on one dual-stack socket where the system has IPv6).
    [[nodiscard]] ServerError listen(std::string_view address) { return listener_.listen(address); }
    // The port the listening socket is bound to.
    [[nodiscard]] int port() const noexcept { return listener_.port(); }
    // Serves until the accept loop fails (or stop() is called); returns the failure.
    [[nodiscard]] ServerError serve() { return listener_.serve(); }
    // listen, then serve.
    [[nodiscard]] ServerError run(std::string_view address);
    // Ends serve(): every connection is cut off. For tests; the program never stops its server.
    void stop() { listener_.stop(); }

private:
    RequestHandler& handler_;
    event::Listener listener_;
};

}  // namespace depot::transport
