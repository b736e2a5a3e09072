#pragma once

// The response as the transport writes it: the head composed once, the body framed, and whether the
// connection stays open.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/file_descriptor.hpp"
#include "transport/body_source.hpp"
#include "transport/connection_io.hpp"
#include "transport/header_map.hpp"
#include "transport/request_body.hpp"
#include "transport/send_completion.hpp"
#include "transport/transport_error.hpp"

namespace depot::transport {

struct TransportRequest;

// How a connection ends after a response.
enum class CloseSequence {
    keepOpen,          // the connection may serve the next request
    plain,             // flush and close
    halfCloseAndWait,  // flush, shut down the sending side, wait 500 ms, close
};

// The per-request response object: it composes the head once, frames the body (known length,
// chunked, or ended by the close) and decides whether the connection carries another request.
// Handlers reach it through the pipeline's ResponseState. It lives for one request on the
// connection's task and is used by that task alone.
class TransportResponse {
public:
    // Size of the body buffer in front of the framing writer, which the connection holds.
    static constexpr std::size_t bodyBufferSize = ConnectionIo::bodyBufferSize;

    TransportResponse(TransportRequest& request, ConnectionIo& io) noexcept;
    TransportResponse(const TransportResponse&) = delete;
    TransportResponse& operator=(const TransportResponse&) = delete;
    // Runs a completion that whenSent left with the response and that was never handed on.
    ~TransportResponse();

    // The handler header map. Changes made after commit are not sent: the first call after it
    // copies the map, which may fail for want of memory. Inline for the map before the commit,
    // which is where nearly every field is set.
    [[nodiscard]] HeaderMap& headers() {
        return committed_ ? headersAfterCommit() : handlerHeaders_;
    }

    // Fixes the status. A status from 100 to 199 other than 101 is informational: its line and the
    // current headers go out at once and the response stays uncommitted. Any other status commits;
    // a second commit is ignored. Throws std::invalid_argument for a status outside 100..999.
    void commit(int status);

    // Writes body bytes (committing 200 first if needed). Fails without sending when the status
    // allows no body or the write would pass the declared length; for "HEAD" the bytes are
    // accepted and discarded.
    WriteResult write(std::string_view bytes);

    // Writes `count` bytes of the open file `fd` from `offset`, exactly as write() would with the
    // file's bytes, but without copying them through user space where the framing allows.
    WriteResult writeFile(int fd, std::int64_t offset, std::int64_t count);

    // Writes the rest of the body from the pieces of `source`, `length` bytes in all, exactly as
    // write() and writeFile() would with them. Where the framing lets the bytes go out as they
    // are (a declared length that they fit, a body that is sent), the connection takes the source
    // and sends its pieces as the socket has room for them, if need be after the handler has
    // returned, so that a client that reads slowly holds no fiber; the handler writes nothing
    // after it then. A body that falls short (a file that ends early) closes the connection.
    WriteResult writeSource(std::unique_ptr<BodySource> source, std::int64_t length);

    // Sends the head (committing 200 if needed) and every buffered body byte now.
    void flush();

    // True while body bytes written so far wait to be handed to the socket: the connection sends
    // them after the handler has returned.
    [[nodiscard]] bool stillSending() const noexcept;
    // Runs `completion` once every byte written so far has been handed to the socket, or the
    // connection has failed: at once when nothing waits, otherwise later on the connection's
    // loop, before it reads its next request. One completion per response.
    void whenSent(std::unique_ptr<SendCompletion> completion) noexcept;

    [[nodiscard]] bool committed() const noexcept { return committed_; }
    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] const TransportRequest& request() const noexcept { return request_; }
    // Body bytes written and held in the body buffer, not yet framed.
    [[nodiscard]] std::size_t bufferedBodyBytes() const noexcept { return buffered_; }

    // Transport side. Completes the response after the handler has returned and gives the verdict.
    [[nodiscard]] CloseSequence finishResponse();
    // Transport side, for a connection that parks instead of waiting for its peer: finishResponse,
    // reading only the request body bytes that have arrived. Returns nullopt when it needs more of
    // them; called again once more have arrived, it goes on where it stopped.
    [[nodiscard]] std::optional<CloseSequence> finishWithArrivedInput();

    // Transport side: the request framed its body ambiguously, so the connection closes after this
    // response whatever the request asked for, and an HTTP/1.0 answer promises no keep-alive.
    void markFramingAmbiguous() noexcept { closeAfterReply_ = forceClose_ = true; }
    // Transport side: the request body passed a limit of the layer's; the head carries the
    // automatic "Connection: close" and the connection closes with the half-close-and-wait
    // sequence.
    void markRequestBodyLimitHit() noexcept;

private:
    [[nodiscard]] HeaderMap& headersAfterCommit();
    void bufferBody(std::string_view bytes);
    void flushBodyBuffer();
    void sendLastBytes(std::string_view bytes);
    void writeChunk(std::string_view bytes);
    struct HeadPlan;
    void writeHead(std::size_t firstChunkLength);
    void planLength(HeadPlan& plan, std::size_t firstChunkLength);
    void planPersistence(HeadPlan& plan);
    void planOmittedFields(HeadPlan& plan) const;
    void planFraming(HeadPlan& plan);
    void planConnectionField(HeadPlan& plan) const;
    [[nodiscard]] bool discardUnreadBodyIfDue(RequestBody::Arrival arrival);
    [[nodiscard]] bool settleUnreadBody(RequestBody::Arrival arrival);
    std::int64_t sendFileBytes(int fd, std::int64_t offset, std::int64_t count);
    void sendDeferredFile();
    // Returns false when it stopped to wait for body bytes that have not arrived.
    [[nodiscard]] bool discardUnreadBody(RequestBody::Arrival arrival);
    [[nodiscard]] std::optional<CloseSequence> finish(RequestBody::Arrival arrival);
    [[nodiscard]] bool bodyAllowed() const noexcept;

    TransportRequest& request_;
    ConnectionIo& io_;
    HeaderMap& handlerHeaders_;  // the connection's storage, cleared for each response
    const bool headRequest_;     // a "HEAD" answer carries no body bytes; decided once
    HeaderMap snapshot_;
    bool snapshotTaken_ = false;
    bool headersRequested_ = false;

    int status_ = 0;
    bool committed_ = false;
    std::int64_t declaredLength_ = -1;
    std::int64_t written_ = 0;

    std::size_t buffered_ = 0;  // bytes in the connection's body buffer

    bool handlerDone_ = false;
    bool closeAfterReply_ = false;
    bool chunking_ = false;
    bool requestBodyLimitHit_ = false;
    bool headSent_ = false;
    bool forceClose_ = false;
    bool unreadBodyHandled_ = false;  // the unread request body was thrown away, or need not be
    // A file body, or a body source, waiting with the head for the unread request body (see
    // writeFile).
    struct DeferredFile {
        support::FileDescriptor descriptor;
        std::int64_t offset = 0;
        std::int64_t count = 0;
        std::unique_ptr<BodySource> source;
    };
    std::optional<DeferredFile> deferredFile_;
    // A completion that waits for the deferred file to be handed to the connection.
    std::unique_ptr<SendCompletion> completion_;
    bool responseEnded_ = false;  // finishing has sent everything but the body's close
};

}  // namespace depot::transport
