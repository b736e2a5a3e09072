// The connection's life, on a fiber while it has work and parked while it waits: the stages of
// one request, the fixed answers to heads it refuses, and what it keeps while parked. Its socket
// reads and writes are its stream's.

#include "transport/connection.hpp"

#include <boost/context/fiber.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/failure_message.hpp"
#include "support/stack_trace.hpp"
#include "transport/field_syntax.hpp"
#include "transport/request_body.hpp"
#include "transport/request_handler.hpp"
#include "transport/request_head_parser.hpp"
#include "transport/server_log.hpp"
#include "transport/status_text.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::transport {
namespace {

constexpr std::string_view errorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string headRefusal(std::string_view publicError) {
    std::string answer = "HTTP/1.1 ";
    answer += publicError;
    answer += errorHeaders;
    answer += publicError;
    return answer;
}

std::string headRefusalWithMessage(int status, std::string_view message) {
    std::string line = std::to_string(status);
    line += ' ';
    line += reasonPhrase(status);
    line += ": ";
    line += message;
    std::string answer = "HTTP/1.1 ";
    answer += line;
    answer += errorHeaders;
    answer += line;
    return answer;
}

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

// The half-close wait: the peer has this long to take in the answer before the close resets the
// connection on the bytes it is still sending.
constexpr std::chrono::milliseconds halfCloseDelay{500};

// A failure's trace in the log line is cut to this many bytes.
constexpr std::size_t panicTraceLimit = 65536;

// What a handler's writes may leave in the stream's write buffer for finishRequest to send is a
// small answer: its head and its body buffer.
static_assert(event::SocketStream::keptOutputLimit ==
              event::SocketStream::bufferSize + TransportResponse::bodyBufferSize);
static_assert(event::SocketStream::nothingYet == ConnectionIo::wouldBlock);

// What a response head is usually composed in.
constexpr std::size_t headScratchSize = 512;

// Idle workspaces kept per thread. Every connection stays on its reactor's thread, so the pool
// needs no lock. The connections of a loop turn are served one after another and give theirs back
// as they park, so one serves them all, and a second one the connection that waits inside a
// handler meanwhile; what a burst of requests in flight at once needed goes back to the allocator,
// so that a server with many loops keeps little on each.
constexpr std::size_t workspacesKept = 2;

// A failure of the connection itself: only resource exhaustion gets here (the handler's failures
// are caught per request). The connection ends, the server goes on. The line allocates nothing, as
// the failure is most likely the memory running out.
void logConnectionFailure(std::string_view what) noexcept {
    logServerLine({"http: connection failed: ", what});
}

// Logs a failure that escaped every handler: "http: panic serving <peer>: <failure>", then the
// trace of where it was raised. When the memory has run out, what cannot be composed is left out,
// down to the line without its trace, whose parts are all at hand.
void logPanic(std::string_view peer, const std::exception_ptr& failure) noexcept {
    std::string what;
    std::string trace;
    try {
        // Where it was raised tells more than where it was caught.
        const std::optional<support::StackTrace> raised = support::takeThrowTrace(failure);
        what = support::failureMessage(failure);
        trace = support::formatStackTrace(raised ? *raised : support::captureStackTrace());
        if (trace.size() > panicTraceLimit) {
            trace.resize(panicTraceLimit);
        }
    } catch (const std::exception&) {
        // Out of memory: the line goes with what could be composed.
    }
    const std::string_view text = what.empty() ? support::failureText(failure) : what;
    logServerLine({"http: panic serving ", peer, ": ", text, "\n", trace});
}

}  // namespace

using Holding = event::SocketStream::Holding;
using ReadOutcome = event::SocketStream::ReadOutcome;
using Sent = event::SocketStream::Sent;

// What a connection needs only while it reads or answers a request. An idle connection gives it
// back to its thread's pool, so that thousands of idle connections cost no buffers, and the few
// workspaces in use stay warm in the cache. One parked in the middle of a request keeps it, cut
// down to what it holds (keepForPark).
struct Connection::Workspace {
    // The socket stream's input and write buffers, lent to it while the connection has them.
    event::StreamBuffers buffers;
    std::string headScratch;
    HeaderMap responseHeaders;
    TransportRequest request;
    RequestHeadParser parser;
    RequestBody body;
    // The response of the request being answered, made anew for each request, and the storage of
    // its body buffer.
    std::optional<TransportResponse> response;
    std::vector<char> bodyBuffer = std::vector<char>(TransportResponse::bodyBufferSize);

    Workspace() { headScratch.reserve(headScratchSize); }
};

std::unique_ptr<Connection::Workspace> Connection::takeWorkspace() {
    std::vector<std::unique_ptr<Workspace>>& pool = workspacePool();
    if (pool.empty()) {
        return std::make_unique<Workspace>();
    }
    std::unique_ptr<Workspace> work = std::move(pool.back());
    pool.pop_back();
    return work;
}

void Connection::giveBackWorkspace(std::unique_ptr<Workspace> work) noexcept {
    std::vector<std::unique_ptr<Workspace>>& pool = workspacePool();
    // The pool takes its storage whole the first time, so that giving back never allocates; while
    // the memory for it cannot be had, the workspace is freed instead.
    if (pool.capacity() < workspacesKept) {
        try {
            pool.reserve(workspacesKept);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    // One that a long head grew, or a park cut down, is not worth keeping; what a closing
    // connection left in the others goes.
    if (pool.size() < workspacesKept && work->buffers.whole() &&
        work->bodyBuffer.size() == TransportResponse::bodyBufferSize) {
        work->buffers.clear();
        work->response.reset();
        pool.push_back(std::move(work));
    }
}

// What a parked connection keeps: nothing between requests, and nothing but what is left to send
// of a finished answer; in the middle of a request, the bytes it has received and not yet consumed
// (moved to the front of storage sized to them), the request's progress and, while it finishes a
// response, that response. The buffers for writing go.
void Connection::keepForPark() {
    if (stage_ == Stage::closing) {
        releaseWorkspace();
        return;
    }
    // Once the answer is done with, all that is left of it is the body and the bytes behind it.
    const bool sending = stage_ == Stage::finishing && verdict_ && stream_.hasPendingSend();
    stream_.shrinkPendingSend();  // only what is left of the bytes gathered to send
    if (stream_.buffered() == 0 && (stage_ == Stage::awaitingRequest || sending)) {
        if (sending) {
            stream_.movePendingOutput();
        }
        releaseWorkspace();
        return;
    }
    Workspace& work = *work_;
    work.buffers.cutDown();
    std::string().swap(work.headScratch);
    // A response that is being finished keeps the body bytes it holds, and its handler fields.
    const std::size_t body = work.response ? work.response->bufferedBodyBytes() : 0;
    work.bodyBuffer.resize(body);
    work.bodyBuffer.shrink_to_fit();
    if (!work.response) {
        work.responseHeaders.release();
    }
}

void Connection::restoreAfterPark() {
    if (!work_) {
        work_ = takeWorkspace();
        stream_.lend(work_->buffers);
        return;
    }
    Workspace& work = *work_;
    work.buffers.restore();
    work.headScratch.reserve(headScratchSize);
    work.bodyBuffer.resize(TransportResponse::bodyBufferSize);
}

std::vector<std::unique_ptr<Connection::Workspace>>& Connection::workspacePool() noexcept {
    thread_local std::vector<std::unique_ptr<Workspace>> pool;
    return pool;
}

void Connection::releaseWorkspace() noexcept {
    stream_.release();
    giveBackWorkspace(std::move(work_));
}

Connection::Connection(event::Reactor& reactor, support::FileDescriptor socket, std::string peer)
    : stream_(reactor, std::move(socket)), peer_(std::move(peer)) {}

Connection::~Connection() {
    completeSending();  // the connection ends with bytes unsent: it has failed
    if (work_) {
        releaseWorkspace();
    }
}

void Connection::start(event::Reactor& reactor,
                       RequestHandler& handler,
                       support::FileDescriptor socket,
                       std::string peer) noexcept {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(reactor, std::move(socket), std::move(peer));
    } catch (const std::exception& failure) {
        logConnectionFailure(failure.what());
        return;
    }
    connection->handler_ = &handler;
    reactor.wake(std::move(connection));
}

void Connection::unpark(std::unique_ptr<event::Parked> self) {
    // The reactor hands back what start() or park() gave it: this connection. One that waited for
    // the half-close delay only closes.
    std::unique_ptr<Connection> connection(static_cast<Connection*>(self.release()));
    if (stage_ != Stage::closing) {
        run(std::move(connection));
    }
}

void Connection::run(std::unique_ptr<Connection> self) {
    stream_.beginRun(bulkTurn_);  // a fiber starts in a turn of its own
    bulkTurn_ = false;
    try {
        restoreAfterPark();
        Next next = Next::serve;
        while (next == Next::serve) {
            next = advance();
        }
        if (next == Next::awaitClose) {
            keepForPark();
            stream_.reactor().parkFor(halfCloseDelay, std::move(self));
        } else if (next == Next::awaitInput || next == Next::awaitOutput) {
            keepForPark();
            stream_.reactor().park(
                stream_.watch(), std::move(self),
                next == Next::awaitOutput ? event::ParkFor::output : event::ParkFor::input);
        } else if (next == Next::awaitTurn) {
            // Back in the loop's queue of bulk work, holding no stack or buffers meanwhile, so
            // that a burst of large answers costs no more memory than one does.
            keepForPark();
            bulkTurn_ = true;
            stream_.reactor().wakeForBulk(std::move(self));
        }
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (...) {
        logConnectionFailure(support::failureText(std::current_exception()));
    }
}

Connection::Next Connection::advance() {
    switch (stage_) {
        case Stage::awaitingRequest:
            if (const Next next = awaitRequest(); next != Next::serve) {
                return next;
            }
            beginHead();
            stage_ = Stage::readingHead;
            return Next::serve;
        case Stage::readingHead:
            if (const Next next = readHead(); next != Next::serve) {
                return next;
            }
            if (!answerRequest()) {
                return Next::close;
            }
            stage_ = Stage::finishing;
            return Next::serve;
        case Stage::finishing:
            return finishRequest();
        case Stage::closing:
            break;
    }
    return Next::close;
}

Connection::Next Connection::awaitRequest() {
    while (stream_.buffered() < requestMinimum_) {
        if (stream_.reactor().stopping()) {
            return Next::close;
        }
        switch (stream_.readArrived()) {
            case ReadOutcome::data:
                break;
            case ReadOutcome::wouldBlock:
                return Next::awaitInput;  // read dry: the reactor watches for the request's bytes
            case ReadOutcome::closed:
            case ReadOutcome::failed:
                return Next::close;
        }
    }
    return Next::serve;
}

bool Connection::answerRequest() {
    Workspace& work = *work_;
    work.body.reset(this, work.request.contentLength, work.request.closeRequested);
    work.request.body = &work.body;
    TransportResponse& response = work.response.emplace(work.request, *this);
    if (work.parser.ambiguousFraming()) {
        response.markFramingAmbiguous();
    }
    refused_ = !applyExpectation(response);
    if (refused_) {
        return true;  // finishing sends the refusal
    }
    if (work.request.method == "OPTIONS" && work.request.target == "*") {
        // The body of OPTIONS * is reserved for future use: a little of it is read and dropped
        // while finishing, and anything longer ends the connection.
        response.headers().set("Content-Length", "0");
        asteriskBody_ =
            work.request.contentLength != 0 ? AsteriskBody::discarding : AsteriskBody::none;
        return true;
    }
    return dispatchGuarded(response);
}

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
    releaseGrownStorage();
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

std::string& Connection::headScratch() noexcept {
    return work_->headScratch;
}

HeaderMap& Connection::responseHeaderStorage() noexcept {
    return work_->responseHeaders;
}

char* Connection::bodyBufferStorage() {
    return work_->bodyBuffer.data();
}

ssize_t Connection::readInput(std::span<char> into) {
    return stream_.readInput(into);
}

ssize_t Connection::readArrivedInput(std::span<char> into) {
    return stream_.readArrivedInput(into);
}

void Connection::bufferOutput(std::string_view bytes) {
    stream_.bufferOutput(bytes);
}

void Connection::flushOutput() {
    stream_.flushOutput();
}

void Connection::flushOutputWith(std::string_view bytes) {
    stream_.flushOutputWith(bytes);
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

void Connection::writeRaw(std::string_view bytes) {
    stream_.bufferOutput(bytes);
    stream_.flushOutput();
}

std::int64_t Connection::sendFile(int fd, std::int64_t offset, std::int64_t count) {
    return stream_.sendFile(fd, offset, count);
}

bool Connection::sendSource(std::unique_ptr<BodySource> source) {
    return stream_.sendSource(std::move(source));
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

void Connection::beginHead() {
    work_->parser.begin(work_->request);
    work_->request.remoteAddress = peer_;
    if (previousWasPost_) {
        // RFC 9112 2.2: some old clients send an extra CRLF after a POST body.
        const std::string_view input = stream_.input();
        std::size_t skipped = 0;
        while (skipped < 4 && skipped < input.size() &&
               (input[skipped] == '\r' || input[skipped] == '\n')) {
            ++skipped;
        }
        stream_.skip(skipped);
    }
}

// The parser resumes where its previous call stopped, so a head that comes in pieces, with parks
// in between, is scanned once.
Connection::Next Connection::readHead() {
    bool peerClosed = false;
    HeadParse parsed;
    while (true) {
        parsed = work_->parser.parse(stream_.input(), peerClosed);
        if (parsed.status != HeadStatus::incomplete) {
            break;
        }
        if (peerClosed) {
            return Next::close;
        }
        const std::size_t before = stream_.buffered();
        switch (stream_.readArrived()) {
            case ReadOutcome::data:
                break;
            case ReadOutcome::wouldBlock:
                return Next::awaitInput;
            case ReadOutcome::closed:
                if (before == 0) {
                    return Next::close;  // nothing of a request came: close without a word
                }
                peerClosed = true;
                break;
            case ReadOutcome::failed:
                return Next::close;
        }
    }
    switch (parsed.status) {
        case HeadStatus::tooLarge:
            writeRaw(headRefusal("431 Request Header Fields Too Large"));
            return closeHalfAndWait();
        case HeadStatus::unsupportedTransferEncoding:
            writeRaw("HTTP/1.1 501 Not Implemented" + std::string(errorHeaders) +
                     "Unsupported transfer encoding");
            return Next::close;
        case HeadStatus::malformed:
            writeRaw(headRefusal("400 Bad Request"));
            return Next::close;
        case HeadStatus::incomplete:
        case HeadStatus::complete:
            break;
    }
    stream_.consume(parsed.consumed);
    if (const HeadRejection rejection = headRejection(work_->parser, work_->request);
        rejection.status != 0) {
        writeRaw(headRefusalWithMessage(rejection.status, rejection.message));
        return Next::close;
    }
    previousWasPost_ = work_->request.method == "POST";
    return Next::serve;
}

bool Connection::applyExpectation(TransportResponse& response) {
    TransportRequest& request = work_->request;
    const std::string_view expect = request.headers.get("Expect");
    if (hasWord(expect, "100-continue")) {
        if (request.atLeast(1, 1) && request.contentLength != 0) {
            work_->body.expectContinue();
        }
        return true;
    }
    if (expect.empty()) {
        return true;
    }
    // Any other expectation is one this server cannot meet; finishing sends the refusal.
    response.headers().set("Connection", "close");
    response.commit(417);
    return false;
}

bool Connection::dispatchGuarded(TransportResponse& response) {
    // The failure is dealt with after the catch block: sending may suspend this fiber, and a
    // fiber suspended inside a catch block would leave the thread's record of caught exceptions
    // to the loop's other fibers in the wrong order.
    std::exception_ptr failure;
    try {
        stream_.hold(Holding::small);
        handler_->dispatch(work_->request, response);
        stream_.hold(Holding::none);
        return true;
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (...) {
        stream_.hold(Holding::none);
        failure = std::current_exception();
    }
    // A failure that escaped every handler: log it, send what is already in the connection's
    // buffer, drop the rest of the response, and close.
    logPanic(peer_, failure);
    (void)stream_.sendPending(true);
    stream_.flushOutput();
    return false;
}

void Connection::releaseGrownStorage() {
    Workspace& work = *work_;
    // A long head grew the input buffer; give the memory back once it is consumed.
    work.buffers.releaseGrown();
    // So is the storage that a long head, or a long answer to it, grew (ordinary sizes stay).
    work.parser.releaseStorage();
    work.responseHeaders.releaseAbove(RequestHeadParser::keptStorage);
    releaseAbove(work.headScratch, RequestHeadParser::keptStorage);
}

}  // namespace depot::transport
