#pragma once

// One accepted TCP connection: its life from the first byte of a request to the close, and the
// buffered socket reads and writes that its requests and responses go through.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/file_descriptor.hpp"
#include "transport/connection_io.hpp"
#include "transport/reactor.hpp"

namespace depot::transport {

class RequestHandler;
class TransportResponse;

// Reads the connection's requests one after another, hands each to the handler, and closes by the
// persistence rules. It runs on a fiber of its reactor while a request is read or answered; while
// it waits for the next request with nothing buffered it is parked: it holds no fiber and no
// buffers, only its socket and peer text, and the reactor serves it on a new fiber once bytes
// arrive.
class Connection final : public ConnectionIo, public Parked {
public:
    // Takes ownership of the connected, non-blocking socket `socket`, whose peer is `peer`
    // ("host:port"). The socket is registered with `reactor` the first time the connection waits
    // for it; a socket that the reactor cannot watch ends the connection at that wait.
    Connection(Reactor& reactor, support::FileDescriptor socket, std::string peer);
    ~Connection() override;

    // Hands a new connection to `reactor`, on whose thread it is called; the connection is served
    // on a fiber of its own once its turn comes, until it closes or parks. A failure of the
    // connection itself (memory) is logged and ends it; the server goes on.
    static void start(Reactor& reactor,
                      RequestHandler& handler,
                      support::FileDescriptor socket,
                      std::string peer);

    void bufferOutput(std::string_view bytes) override;
    void flushOutput() override;
    void flushOutputWith(std::string_view bytes) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t count) override;
    [[nodiscard]] bool writeFailed() const noexcept override { return writeFailed_; }
    [[nodiscard]] std::string& headScratch() noexcept override;
    [[nodiscard]] HeaderMap& responseHeaderStorage() noexcept override;
    ssize_t readInput(std::span<char> into) override;

    // Size of the read and write buffers.
    static constexpr std::size_t bufferSize = 4096;

private:
    struct Workspace;
    enum class ReadOutcome { data, closed, failed };
    // What follows a request, or the wait for one.
    enum class Next { serve, park, close };

    void unpark(std::unique_ptr<Parked> self) override;
    // Serves requests until the connection closes (`self` is then destroyed) or parks (`self`
    // passes to the reactor).
    void run(std::unique_ptr<Connection> self);

    // The steps of one request, in order.
    Next awaitRequest(std::size_t minimum);
    Next serveRequest();
    bool readRequest();
    bool applyExpectation(TransportResponse& response);
    void answerAsteriskOptions(TransportResponse& response);
    bool dispatchGuarded(TransportResponse& response);
    bool finishAndKeepOpen(TransportResponse& response);
    void releaseGrownStorage();

    // Reads more bytes into the input buffer, waiting for them.
    ReadOutcome readMore();
    [[nodiscard]] std::size_t buffered() const noexcept;
    void writeRaw(std::string_view bytes);
    [[nodiscard]] static std::unique_ptr<Workspace> takeWorkspace();
    static void giveBackWorkspace(std::unique_ptr<Workspace> work) noexcept;
    [[nodiscard]] static std::vector<std::unique_ptr<Workspace>>& workspacePool() noexcept;
    void writeAll(std::string_view first, std::string_view second);
    void closeHalfAndWait();

    Reactor& reactor_;
    RequestHandler* handler_ = nullptr;
    // Closing the socket's only descriptor also takes it out of the reactor's epoll set.
    support::FileDescriptor socket_;
    IoWatch watch_;
    std::string peer_;
    // Buffers and request objects, taken from the thread's pool while the connection is not
    // parked.
    std::unique_ptr<Workspace> work_;
    bool writeFailed_ = false;
    // Some old clients send an extra CRLF after a POST body, which the next request line skips.
    bool previousWasPost_ = false;
    // Requests served in a row from bytes that were already there, without a turn of the loop.
    unsigned servedInARow_ = 0;
};

}  // namespace depot::transport
