#pragma once

// A connection: one accepted socket, from its first request to its close.

#include <cstdint>
#include <string>
#include <vector>

#include "support/file_descriptor.hpp"
#include "transport/connection_io.hpp"
#include "transport/reactor.hpp"
#include "transport/request_body.hpp"
#include "transport/request_head_parser.hpp"
#include "transport/transport_request.hpp"

namespace depot::transport {

class RequestHandler;
class TransportResponse;

// One accepted TCP connection: reads its requests one after another, hands each to the handler,
// and closes by the persistence rules. Runs on one fiber of one reactor for its whole life.
class Connection final : public ConnectionIo {
public:
    // Takes ownership of the connected, non-blocking socket `socket`, whose peer is `peer`
    // ("host:port"), and registers it with `reactor`. Throws std::system_error when the reactor
    // cannot watch it; the socket is closed then as well.
    Connection(Reactor& reactor, support::FileDescriptor socket, std::string peer);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves requests until the connection closes.
    void serve(RequestHandler& handler);

    void bufferOutput(std::string_view bytes) override;
    void flushOutput() override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t count) override;
    [[nodiscard]] bool writeFailed() const noexcept override { return writeFailed_; }
    [[nodiscard]] std::string& headScratch() noexcept override { return headScratch_; }
    [[nodiscard]] HeaderMap& responseHeaderStorage() noexcept override { return responseHeaders_; }
    ssize_t readInput(std::span<char> into) override;

    // Size of the read and write buffers.
    static constexpr std::size_t bufferSize = 4096;

private:
    enum class ReadOutcome { data, closed, failed };

    // Reads more bytes into the input buffer, waiting for them.
    ReadOutcome readMore();
    [[nodiscard]] std::size_t buffered() const noexcept { return inputEnd_ - inputBegin_; }
    // Reads one request head; false when the connection must close (the answer is written).
    bool readRequest();
    void writeRaw(std::string_view bytes);
    void writeAll(std::string_view first, std::string_view second);
    void answerAsteriskOptions(TransportResponse& response);
    void closeHalfAndWait();

    Reactor& reactor_;
    // Closing the socket's only descriptor also takes it out of the reactor's epoll set.
    support::FileDescriptor socket_;
    IoWatch watch_;
    std::string peer_;

    std::vector<char> input_;
    std::size_t inputBegin_ = 0;
    std::size_t inputEnd_ = 0;
    std::string output_;
    std::string headScratch_;
    HeaderMap responseHeaders_;
    bool writeFailed_ = false;

    TransportRequest request_;
    RequestHeadParser parser_;
    RequestBody body_;
    std::string lastMethod_;
};

}  // namespace depot::transport
