#pragma once

// One accepted TCP connection: its life from the first byte of a request to the close, and the
// buffered socket reads and writes that its requests and responses go through.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event/reactor.hpp"
#include "support/file_descriptor.hpp"
#include "transport/connection_io.hpp"
#include "transport/transport_response.hpp"

namespace depot::transport {

class RequestHandler;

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
    void flushOutput() override;
    void flushOutputWith(std::string_view bytes) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t count) override;
    bool sendSource(std::unique_ptr<BodySource> source) override;
    void whenSent(std::unique_ptr<SendCompletion> completion) noexcept override;
    [[nodiscard]] bool writeFailed() const noexcept override { return writeFailed_; }
    [[nodiscard]] bool outputPending() const noexcept override;
    [[nodiscard]] std::string& headScratch() noexcept override;
    [[nodiscard]] HeaderMap& responseHeaderStorage() noexcept override;
    [[nodiscard]] char* bodyBufferStorage() override;
    ssize_t readInput(std::span<char> into) override;
    ssize_t readArrivedInput(std::span<char> into) override;

    // Size of the read and write buffers.
    static constexpr std::size_t bufferSize = 4096;

private:
    struct Workspace;
    // What is left of an answer that the socket did not take at once, sent while finishing: the
    // bytes written before a file body, then `left` bytes of the file `file` from `offset`, then
    // the pieces of a body source, then the bytes written after it that a parked connection keeps
    // here (those of a served one are in its buffer). `file` is `descriptor`, the body's own
    // duplicate of the handler's, or a file of the source's.
    struct PendingBody {
        support::FileDescriptor descriptor;
        int file = -1;
        off_t offset = 0;
        std::int64_t left = 0;
        std::unique_ptr<BodySource> source;
        std::string before;
        std::string after;
    };
    // What is left of an asterisk OPTIONS request's body.
    enum class AsteriskBody : std::uint8_t { none, discarding, probing };
    enum class ReadOutcome { data, closed, failed, wouldBlock };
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
    void releaseGrownStorage();

    // Reads more bytes into the input buffer, waiting for them.
    ReadOutcome readMore();
    // Reads more bytes into the input buffer if any have arrived, without waiting.
    ReadOutcome readArrived();
    // Hands buffered input to a reader once `outcome` has made some available.
    ssize_t takeInput(std::span<char> into, ReadOutcome outcome);
    // Lets the loop's other connections run once inputPerTurn bytes have been taken since the
    // last turn; false when the reactor is stopping.
    [[nodiscard]] bool takeTurnIfDue();
    [[nodiscard]] std::size_t buffered() const noexcept;
    void writeRaw(std::string_view bytes);
    [[nodiscard]] static std::unique_ptr<Workspace> takeWorkspace();
    static void giveBackWorkspace(std::unique_ptr<Workspace> work) noexcept;
    [[nodiscard]] static std::vector<std::unique_ptr<Workspace>>& workspacePool() noexcept;
    void keepForPark();
    // Moves the input not yet consumed to the front of the buffer.
    void compactInput() noexcept;
    void restoreAfterPark();
    // Writes `first` and then `second`, and returns the count written: all of it with `wait`,
    // which waits for the socket as long as it takes, otherwise what the socket took at once.
    std::size_t writeAll(std::string_view first, std::string_view second, bool wait);
    // Writes the write buffer and then `bytes`; what the socket does not take at once may stay in
    // the write buffer (see the definition).
    void writeOutputAnd(std::string_view bytes);
    // How far a send without waiting got: all of it, up to a socket that takes no more, or one
    // piece of the body with more to come once the loop's other connections have had their turn.
    enum class Sent { all, blocked, piece };
    // Sends the rest of a deferred body, then the write buffer. With `wait` it waits for the
    // socket as long as it takes (and gives `all`); otherwise it stops as soon as the socket takes
    // no more, or after about one piece of the body. A failed write ends it with writeFailed_ set
    // and the rest dropped.
    Sent sendDeferred(bool wait);
    bool sendBuffered(std::string& bytes, bool wait);
    // Takes the next pieces of `body`'s source into it; false when the source has ended.
    bool takePieces(PendingBody& body);
    // Runs the send completion, once nothing waits to be sent.
    void completeSending() noexcept;
    enum class FileSend { done, wouldBlock, piece, fileEnded, failed };
    // Sends `left` bytes of the file `fd` from `position` in pieces and advances both by what went
    // out. With `wait` the loop's other connections are served between the pieces on this fiber;
    // without it, it stops when the socket takes no more (wouldBlock), and sends at most one piece,
    // only when mayPiece_ allows it, before it stops with more left (piece). A failed socket sets
    // writeFailed_.
    FileSend sendFilePieces(int fd, off_t& position, std::int64_t& left, bool wait);
    // Shuts down the sending side once everything is sent; the socket closes after a delay.
    Next closeHalfAndWait();

    event::Reactor& reactor_;
    RequestHandler* handler_ = nullptr;
    // Closing the socket's only descriptor also takes it out of the reactor's epoll set.
    support::FileDescriptor socket_;
    event::IoWatch watch_;
    std::string peer_;
    // Buffers and request objects, taken from the thread's pool while the connection is served,
    // and kept, cut down to what it holds, while it is parked in the middle of a request.
    std::unique_ptr<Workspace> work_;
    Stage stage_ = Stage::awaitingRequest;
    // Bytes of a request that must have arrived before its head is read: a peer that closes with
    // fewer than 4 after a response has only closed the connection, and nothing is answered.
    std::uint8_t requestMinimum_ = 1;
    // The request was refused by its Expect field: the connection closes once it is finished.
    bool refused_ = false;
    AsteriskBody asteriskBody_ = AsteriskBody::none;
    // The handler runs: what the socket does not take at once of a small answer may wait in the
    // write buffer for finishRequest to send it.
    bool dispatching_ = false;
    // The handler has returned: flushes wait in the write buffer for finishRequest to send them.
    bool finishing_ = false;
    // The verdict on the connection, once the response is finished but not yet all sent.
    std::optional<CloseSequence> verdict_;
    // The rest of a body that the socket did not take at once (see sendFile and sendSource).
    std::unique_ptr<PendingBody> pendingBody_;
    // What runs once the answer's bytes are all sent (see whenSent).
    std::unique_ptr<SendCompletion> sendCompletion_;
    bool writeFailed_ = false;
    // Some old clients send an extra CRLF after a POST body, which the next request line skips.
    bool previousWasPost_ = false;
    // This run of the connection may send a piece of a file without waiting: it is a bulk turn of
    // the loop (bulkTurn_ when it began), or the body is one piece; used up by the piece.
    bool mayPiece_ = false;
    bool bulkTurn_ = false;
    // Requests served in a row from bytes that were already there, without a turn of the loop.
    unsigned servedInARow_ = 0;
    // Bytes of requests (heads and bodies) taken since the loop's other connections last ran.
    std::size_t inputSinceTurn_ = 0;
};

}  // namespace depot::transport
