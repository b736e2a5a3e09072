// The server's side of the listener: a Connection for every accepted socket, and the listener's
// log lines as the server's own.

#include "transport/connection_server.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "transport/connection.hpp"
#include "transport/request_handler.hpp"
#include "transport/server_log.hpp"

namespace depot::transport {
namespace {

// The listener's lines read as the server's: "http: Accept error: ...".
void logListenerLine(std::initializer_list<std::string_view> parts) noexcept {
    std::array<std::string_view, maxServerLineParts> line{"http: "};
    std::size_t count = 1;
    for (const std::string_view part : parts) {
        if (count == line.size()) {
            break;
        }
        line[count++] = part;
    }
    logServerLine(std::span<const std::string_view>(line.data(), count));
}

}  // namespace

ConnectionServer::ConnectionServer(RequestHandler& handler, unsigned threads)
    : handler_(handler),
      listener_(
          threads,
          [this](event::Reactor& loop, support::FileDescriptor socket, std::string peer) {
              Connection::start(loop, handler_, std::move(socket), std::move(peer));
          },
          logListenerLine) {}

ServerError ConnectionServer::run(std::string_view address) {
    if (ServerError failure = listen(address)) {
        return failure;
    }
    return serve();
}

}  // namespace depot::transport
