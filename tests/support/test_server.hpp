#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/request_handler.hpp"

namespace depot::testing {

// Runs the real connection server with `handler` on an ephemeral loopback port, on a thread of its
// own, for the life of the object.
class TestServer {
public:
    // `threads` event loops (one by default, so that a test's handlers run one at a time).
    explicit TestServer(transport::RequestHandler& handler,
                        std::string address = "127.0.0.1:0",
                        unsigned threads = 1);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] int port() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A raw TCP client for tests; every wait is bounded by a deadline.
class RawClient {
public:
    // A client that `readsSlowly` connects with a small receive buffer and a small segment size,
    // so that the server's side of the connection buffers a few tens of KiB of what the client
    // does not read, not the megabytes it grows to by itself on loopback.
    explicit RawClient(int port, std::string_view host = "127.0.0.1", bool readsSlowly = false);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes);
    // Shuts down the sending side, as a client that has nothing more to say.
    void shutdownWrite();
    // Reads one response: the head, then a body framed by Content-Length or chunked encoding. With
    // `headRequest` true no body is read. Returns the raw bytes; empty when the peer closed first.
    std::string readResponse(bool headRequest = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the peer closes the connection (or the timeout passes) and returns what came.
    std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer has closed (a read sees the end) within the timeout; bytes read meanwhile
    // are kept for the next read.
    bool peerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    // Reads more bytes into pending_; false at the end or on timeout.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

// Waits until something accepts connections on 127.0.0.1:`port`; false after the timeout.
bool waitUntilListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends `request` on a fresh connection and returns everything the server sent until it closed
// the connection (or the timeout passed).
[[nodiscard]] std::string exchange(int port,
                                   std::string_view request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A parsed response, for assertions.
struct ParsedResponse {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    [[nodiscard]] std::string header(std::string_view name) const;  // first value, or empty
    [[nodiscard]] bool hasHeader(std::string_view name) const;
    [[nodiscard]] int status() const;
};
[[nodiscard]] ParsedResponse parseResponse(std::string_view raw);

// Replaces the 29-byte value of every "Date: " line with "<date>", so that whole responses can be
// compared byte for byte.
[[nodiscard]] std::string maskDate(std::string raw);

}  // namespace depot::testing

#include <functional>

#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::testing {

// A request handler made of a function, for transport tests.
class FunctionHandler final : public transport::RequestHandler {
public:
    using Function =
        std::function<void(transport::TransportRequest&, transport::TransportResponse&)>;
    explicit FunctionHandler(Function function) : function_(std::move(function)) {}
    void dispatch(transport::TransportRequest& request,
                  transport::TransportResponse& response) override {
        function_(request, response);
    }

private:
    Function function_;
};

}  // namespace depot::testing
