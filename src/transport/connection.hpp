#pragma once

// One accepted TCP connection: its life from the first byte of a request to the close, its
// requests' stages, and what it keeps while it is parked. Its socket I/O goes through its
// event::SocketStream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "event/reactor.hpp"
#include "event/socket_stream.hpp"
#include "support/file_descriptor.hpp"
#include "transport/connection_io.hpp"
#include "transport/transport_response.hpp"

namespace depot::transport {

class RequestHandler;
struct ConnectionWorkspace;

// Reads the connection's requests one after another, hands each to the handler, and closes by the
// persistence rules. It runs on a fiber of its reactor only while it has bytes to work on: whenever
// it waits for its peer (the first byte of a request, the rest of a head, the rest of a request
// body that it throws away, a client that does not read its answer) or for the half-close delay,
// it is parked. Then it holds no fiber, and of its buffers only what that wait needs: nothing at
// all between requests or after a half-close, the bytes received so far and the parser's progress
// in the middle of a head, the response being finished and the body decoder's state while a body
// is thrown away, what is left to send of an answer (bytes, a file's duplicate descriptor and
// position, or a body source). The reactor serves it on a new fiber once its wait is over.
class Connection final : public ConnectionIo, public event::Parked {
public:
    // Takes ownership of the connected, non-blocking socket `socket`, whose peer is `peer`
    // ("host:port"). The socket is registered with `reactor` the first time the connection waits
    // for it; a socket that the reactor cannot watch ends the connection at that wait.
    Connection(event::Reactor& reactor, support::FileDescriptor socket, std::string peer);
    ~Connection() override;

    // Hands a new connection to `reactor`, on whose thread it is called; the connection is served
    // on a fiber of its own once its turn comes, until it closes or parks. A failure of the
    // connection itself (memory) is logged and ends it; the server goes on.
    static void start(event::Reactor& reactor,
                      RequestHandler& handler,
                      support::FileDescriptor socket,
                      std::string peer) noexcept;

    void bufferOutput(std::string_view bytes) override;
    void bufferHead(std::string_view head) override;
    void flushOutput() override;
    void flushOutputWith(std::string_view bytes) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t count) override;
    bool sendSource(std::unique_ptr<BodySource> source) override;
    void whenSent(std::unique_ptr<SendCompletion> completion) noexcept override;
    [[nodiscard]] bool writeFailed() const noexcept override { return stream_.writeFailed(); }
    [[nodiscard]] bool outputPending() const noexcept override { return stream_.outputPending(); }
    [[nodiscard]] std::string& headScratch() noexcept override;
    [[nodiscard]] HeaderMap& responseHeaderStorage() noexcept override;
    [[nodiscard]] char* bodyBufferStorage() override;
    ssize_t readInput(std::span<char> into) override;
    ssize_t readArrivedInput(std::span<char> into) override;

private:
    using Holding = event::SocketStream::Holding;
    using ReadOutcome = event::SocketStream::ReadOutcome;
    using Sent = event::SocketStream::Sent;
    // What is left of an asterisk OPTIONS request's body.
    enum class AsteriskBody : std::uint8_t { none, discarding, probing };
    // What follows a step: go on, wait for the peer without a fiber, take a turn of the loop
    // without a fiber (the socket takes more, but the loop's other connections go first), wait for
    // the half-close delay without one, or close.
    enum class Next { serve, awaitInput, awaitOutput, awaitTurn, awaitClose, close };
    // Where the connection stands in its current request, and so what a parked connection waits
    // for and where its fiber takes up again.
    enum class Stage : std::uint8_t {
        awaitingRequest,  // the first bytes of a request
        readingHead,      // the rest of its head
        finishing,        // the response is written; the request body is being thrown away
        closing,          // the sending side is shut down; the socket closes after a delay
    };

    void unpark(std::unique_ptr<event::Parked> self) override;
    // Serves requests until the connection closes (`self` is then destroyed) or parks (`self`
    // passes to the reactor).
    void run(std::unique_ptr<Connection> self);

    // The stages of one request, in order. Each returns serve once its stage is done.
    Next advance();
    Next awaitRequest();
    void beginHead();
    Next readHead();
    bool answerRequest();
    Next finishRequest();
    // Sends what is left of the answer without waiting: serve once all is sent, else what to wait
    // for.
    Next sendWithoutWaiting();
    bool applyExpectation(TransportResponse& response);
    // Reads what has arrived of an asterisk OPTIONS request's body; false while more must come.
    bool discardAsteriskBody();
    bool dispatchGuarded(TransportResponse& response);
    // Writes the fixed answer to a refused head and gives the verdict on the connection; the
    // answer is then finished (sent, and the connection closed) as any other.
    void refuse(std::string_view answer, CloseSequence verdict);

    // Takes the stream's buffers back with the workspace, and gives it back to the pool.
    void releaseWorkspace() noexcept;
    // Cuts what the connection holds down to what its wait needs, before it parks.
    void keepForPark();
    // Takes a workspace, or brings the one kept back to its usual sizes, when a fiber starts.
    void restoreAfterPark();
    // Runs the send completion, once nothing waits to be sent.
    void completeSending() noexcept;
    // Shuts down the sending side once everything is sent; the socket closes after a delay.
    Next closeHalfAndWait();

    RequestHandler* handler_ = nullptr;
    // The socket, its reads and writes, and what waits to be sent; its buffers are the
    // workspace's, lent to it while the connection has them.
    event::SocketStream stream_;
    std::string peer_;
    // Buffers and request objects, taken from the thread's pool while the connection is served,
    // and kept, cut down to what it holds, while it is parked in the middle of a request.
    std::unique_ptr<ConnectionWorkspace> work_;
    // The verdict on the connection, once the response is finished but not yet all sent.
    std::optional<CloseSequence> verdict_;
    // What runs once the answer's bytes are all sent (see whenSent).
    std::unique_ptr<SendCompletion> sendCompletion_;
    Stage stage_ = Stage::awaitingRequest;
    // Bytes of a request that must have arrived before its head is read: a peer that closes with
    // fewer than 4 after a response has only closed the connection, and nothing is answered.
    std::uint8_t requestMinimum_ = 1;
    // The request was refused by its Expect field: the connection closes once it is finished.
    bool refused_ = false;
    AsteriskBody asteriskBody_ = AsteriskBody::none;
    // Some old clients send an extra CRLF after a POST body, which the next request line skips.
    bool previousWasPost_ = false;
    // The connection was woken for a bulk turn of the loop: it may send a piece of a file without
    // waiting.
    bool bulkTurn_ = false;
    // Requests served in a row from bytes that were already there, without a turn of the loop
    // (at most pipelinedPerTurn).
    std::uint8_t servedInARow_ = 0;
};

}  // namespace depot::transport
