// Finishing a request without a fiber of its own while it waits: what is left of the answer is
// sent, the rest of the request body read and thrown away, the send completion run, and the
// verdict on the connection carried out (the next request, a close, or a half-close).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/connection.hpp"
#include "transport/connection_workspace.hpp"

namespace depot::transport {
namespace {

// Bytes of the next request that must have arrived before it is read: a peer that closes with
// fewer than this after a response has only closed the connection, and nothing is answered.
constexpr std::size_t nextRequestMinimum = 4;

// Requests that a connection serves in a row from bytes already received before the loop's other
// connections get a turn: a client that keeps its pipeline full would otherwise keep all of them
// waiting, while a turn after every request would cost a pipeline a tenth of its rate.
constexpr unsigned pipelinedPerTurn = 16;

// Of the declared body of an asterisk OPTIONS request, this much is read and thrown away; a longer
// one ends the connection.
constexpr std::int64_t asteriskOptionsBodyLimit = 4096;

}  // namespace

// Everything here reads and writes only what the socket has or takes at once, and parks for the
// rest: a client that reads its answer slowly, or sends a body that is thrown away slowly, holds no
// fiber. What the answer has written goes out before the body is thrown away, as a client may send
// the rest of its body only once it has read the answer.
Connection::Next Connection::finishRequest() {
    std::optional<TransportResponse>& response = work_->response;
    stream_.hold(Holding::all);
    while (!verdict_) {
        if (asteriskBody_ != AsteriskBody::none && !discardAsteriskBody()) {
            // Reading the body may have written a "100 Continue", which goes out before the wait.
            if (!outputPending()) {
                return Next::awaitInput;
            }
        } else {
            verdict_ = response->finishWithArrivedInput();
            if (verdict_) {
                break;
            }
            if (!outputPending()) {
                return Next::awaitInput;  // the rest of the request body has not arrived
            }
        }
        // What the answer has written goes out before the request body is waited for.
        if (const Next next = sendWithoutWaiting(); next != Next::serve) {
            return next;
        }
        completeSending();
    }
    // The response is done with; what is left of it to send waits without it.
    response.reset();
    if (const Next next = sendWithoutWaiting(); next != Next::serve) {
        return next;
    }
    completeSending();
    stream_.hold(Holding::none);
    const CloseSequence verdict = stream_.writeFailed() ? CloseSequence::plain : *verdict_;
    verdict_.reset();
    if (refused_) {
        return Next::close;
    }
    switch (verdict) {
        case CloseSequence::keepOpen:
            break;
        case CloseSequence::plain:
            return Next::close;
        case CloseSequence::halfCloseAndWait:
            return closeHalfAndWait();
    }
    work_->releaseGrownStorage();
    stage_ = Stage::awaitingRequest;
    requestMinimum_ = nextRequestMinimum;
    if (stream_.buffered() == 0 && !stream_.watch().readable) {
        servedInARow_ = 0;  // the next request is waited for, and the loop has its turn meanwhile
    } else if (++servedInARow_ == pipelinedPerTurn || stream_.turnDue()) {
        servedInARow_ = 0;
        if (!stream_.yieldTurn()) {
            return Next::close;
        }
    }
    // Then wait, without a time limit, for the start of the next request.
    return Next::serve;
}

Connection::Next Connection::sendWithoutWaiting() {
    switch (stream_.sendPending(false)) {
        case Sent::all:
            return Next::serve;
        case Sent::blocked:
            return Next::awaitOutput;
        case Sent::piece:
            return stream_.reactor().stopping() ? Next::close : Next::awaitTurn;
    }
    return Next::close;
}

bool Connection::discardAsteriskBody() {
    RequestBody& body = work_->body;
    constexpr auto arrivedOnly = RequestBody::Arrival::arrivedOnly;
    if (asteriskBody_ == AsteriskBody::discarding) {
        switch (body.discard(asteriskOptionsBodyLimit, arrivedOnly)) {
            case RequestBody::Discard::waiting:
                return false;
            case RequestBody::Discard::limitReached:
                asteriskBody_ = AsteriskBody::probing;
                break;
            case RequestBody::Discard::ended:
            case RequestBody::Discard::failed:
                asteriskBody_ = AsteriskBody::none;
                return true;
        }
    }
    // One byte more, or anything but the end, is a body past the limit.
    switch (body.discard(1, arrivedOnly)) {
        case RequestBody::Discard::waiting:
            return false;
        case RequestBody::Discard::limitReached:
        case RequestBody::Discard::failed:
            work_->response->markRequestBodyLimitHit();
            break;
        case RequestBody::Discard::ended:
            break;
    }
    asteriskBody_ = AsteriskBody::none;
    return true;
}

Connection::Next Connection::closeHalfAndWait() {
    // The peer gets our answer before the close resets the connection on its unread bytes.
    stream_.flushOutput();
    stream_.shutdownSending();
    stage_ = Stage::closing;
    return Next::awaitClose;
}

void Connection::whenSent(std::unique_ptr<SendCompletion> completion) noexcept {
    completeSending();  // (one per response: none is left from before)
    sendCompletion_ = std::move(completion);
    if (!outputPending()) {
        completeSending();
    }
}

void Connection::completeSending() noexcept {
    if (sendCompletion_) {
        const std::unique_ptr<SendCompletion> completion = std::move(sendCompletion_);
        completion->complete();
    }
}

}  // namespace depot::transport
