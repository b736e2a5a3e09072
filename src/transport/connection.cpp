// The connection's life, on a fiber while it has work and parked while it waits: reading heads
// into its buffer, the buffered and sendfile output (and what waits to be sent), the fixed answers
// to heads it refuses, and the stages of one request.

#include "transport/connection.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event/operations.hpp"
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

// Request input is taken in turns too, counted in bytes: after this many, a body's data and its
// framing alike, or the heads of a pipeline, the loop's other connections run before the
// connection takes more. Whatever the shape of a client's bytes, that bounds how long it holds the
// loop: framing, decoded a byte at a time, is the slowest of them, and this much of it is about a
// millisecond's work at most (bench/queued_input_client measures another client's wait).
constexpr std::size_t inputPerTurn = 64 << 10;

// A large body goes in pieces, with the loop's other connections served in between: one call
// could otherwise send a whole file while every other connection of the loop waits. With several
// large bodies on a loop, a quarter MiB costs less processor time per byte than 1 MiB pieces did,
// at both ends of a loopback connection (bench/, the 64m-c4 row).
constexpr std::int64_t sendPiece = 256 << 10;

// Of the declared body of an asterisk OPTIONS request, this much is read and thrown away; a longer
// one ends the connection.
constexpr std::int64_t asteriskOptionsBodyLimit = 4096;

// The half-close wait: the peer has this long to take in the answer before the close resets the
// connection on the bytes it is still sending.
constexpr std::chrono::milliseconds halfCloseDelay{500};

// A failure's trace in the log line is cut to this many bytes.
constexpr std::size_t panicTraceLimit = 65536;

// What a handler's writes may leave in the write buffer for finishRequest to send (see
// writeOutputAnd): a small answer, its head and its body buffer.
constexpr std::size_t keptOutputLimit = Connection::bufferSize + TransportResponse::bodyBufferSize;

// What a response head is usually composed in.
constexpr std::size_t headScratchSize = 512;

// A parked connection keeps the bytes it has received in storage of at least this size, and
// otherwise of the power of two at or above their count: within twice what they take, and grown
// by doubling as they trickle in, so that a head that comes a byte at a time is copied a bounded
// number of times in all.
constexpr std::size_t smallestKeptInput = 16;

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

// What a connection needs only while it reads or answers a request. An idle connection gives it
// back to its thread's pool, so that thousands of idle connections cost no buffers, and the few
// workspaces in use stay warm in the cache. One parked in the middle of a request keeps it, cut
// down to what it holds (keepForPark).
struct Connection::Workspace {
    std::vector<char> input = std::vector<char>(bufferSize);
    std::size_t inputBegin = 0;
    std::size_t inputEnd = 0;
    std::string output;
    std::string headScratch;
    HeaderMap responseHeaders;
    TransportRequest request;
    RequestHeadParser parser;
    RequestBody body;
    // The response of the request being answered, made anew for each request, and the storage of
    // its body buffer.
    std::optional<TransportResponse> response;
    std::vector<char> bodyBuffer = std::vector<char>(TransportResponse::bodyBufferSize);

    Workspace() {
        output.reserve(bufferSize);
        headScratch.reserve(headScratchSize);
    }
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
    if (pool.size() < workspacesKept && work->input.size() == bufferSize &&
        work->output.capacity() >= bufferSize &&
        work->bodyBuffer.size() == TransportResponse::bodyBufferSize) {
        work->inputBegin = work->inputEnd = 0;
        work->output.clear();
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
        giveBackWorkspace(std::move(work_));
        return;
    }
    // Once the answer is done with, all that is left of it is the body and the bytes behind it.
    const bool sending = stage_ == Stage::finishing && verdict_ && pendingBody_;
    if (pendingBody_) {
        pendingBody_->before.shrink_to_fit();  // only what is left of the bytes gathered to send
    }
    if (buffered() == 0 && (stage_ == Stage::awaitingRequest || sending)) {
        if (sending) {
            pendingBody_->after += work_->output;
            work_->output.clear();
        }
        giveBackWorkspace(std::move(work_));
        return;
    }
    Workspace& work = *work_;
    compactInput();
    const std::size_t kept = std::max(std::bit_ceil(work.inputEnd), smallestKeptInput);
    if (work.input.size() > kept) {
        work.input.resize(kept);
        work.input.shrink_to_fit();
    }
    work.output.shrink_to_fit();
    std::string().swap(work.headScratch);
    // A response that is being finished keeps the body bytes it holds, and its handler fields.
    const std::size_t body = work.response ? work.response->bufferedBodyBytes() : 0;
    work.bodyBuffer.resize(body);
    work.bodyBuffer.shrink_to_fit();
    if (!work.response) {
        work.responseHeaders.release();
    }
}

void Connection::compactInput() noexcept {
    Workspace& work = *work_;
    std::copy(work.input.begin() + static_cast<std::ptrdiff_t>(work.inputBegin),
              work.input.begin() + static_cast<std::ptrdiff_t>(work.inputEnd), work.input.begin());
    work.inputEnd -= work.inputBegin;
    work.inputBegin = 0;
}

void Connection::restoreAfterPark() {
    if (!work_) {
        work_ = takeWorkspace();
        return;
    }
    Workspace& work = *work_;
    if (work.input.size() < bufferSize) {
        work.input.resize(bufferSize);
    }
    work.output.reserve(bufferSize);
    work.headScratch.reserve(headScratchSize);
    work.bodyBuffer.resize(TransportResponse::bodyBufferSize);
}

std::vector<std::unique_ptr<Connection::Workspace>>& Connection::workspacePool() noexcept {
    thread_local std::vector<std::unique_ptr<Workspace>> pool;
    return pool;
}

Connection::Connection(event::Reactor& reactor, support::FileDescriptor socket, std::string peer)
    : reactor_(reactor), socket_(std::move(socket)), peer_(std::move(peer)) {
    watch_.fd = socket_.get();
}

Connection::~Connection() {
    completeSending();  // the connection ends with bytes unsent: it has failed
    if (work_) {
        giveBackWorkspace(std::move(work_));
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
    mayPiece_ = bulkTurn_;
    bulkTurn_ = false;
    try {
        restoreAfterPark();
        inputSinceTurn_ = 0;  // a fiber starts in a turn of its own
        Next next = Next::serve;
        while (next == Next::serve) {
            next = advance();
        }
        if (next == Next::awaitClose) {
            keepForPark();
            reactor_.parkFor(halfCloseDelay, std::move(self));
        } else if (next == Next::awaitInput || next == Next::awaitOutput) {
            keepForPark();
            reactor_.park(
                watch_, std::move(self),
                next == Next::awaitOutput ? event::ParkFor::output : event::ParkFor::input);
        } else if (next == Next::awaitTurn) {
            // Back in the loop's queue of bulk work, holding no stack or buffers meanwhile, so
            // that a burst of large answers costs no more memory than one does.
            keepForPark();
            bulkTurn_ = true;
            reactor_.wakeForBulk(std::move(self));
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
    while (buffered() < requestMinimum_) {
        if (reactor_.stopping()) {
            return Next::close;
        }
        switch (readArrived()) {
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
    finishing_ = true;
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
    finishing_ = false;
    const CloseSequence verdict = writeFailed_ ? CloseSequence::plain : *verdict_;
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
    if (buffered() == 0 && !watch_.readable) {
        servedInARow_ = 0;  // the next request is waited for, and the loop has its turn meanwhile
    } else if (++servedInARow_ == pipelinedPerTurn || inputSinceTurn_ >= inputPerTurn) {
        servedInARow_ = 0;
        inputSinceTurn_ = 0;
        if (!reactor_.yield()) {
            return Next::close;
        }
    }
    // Then wait, without a time limit, for the start of the next request.
    return Next::serve;
}

Connection::Next Connection::sendWithoutWaiting() {
    switch (sendDeferred(false)) {
        case Sent::all:
            return Next::serve;
        case Sent::blocked:
            return Next::awaitOutput;
        case Sent::piece:
            return reactor_.stopping() ? Next::close : Next::awaitTurn;
    }
    return Next::close;
}

std::size_t Connection::buffered() const noexcept {
    return work_->inputEnd - work_->inputBegin;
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

Connection::ReadOutcome Connection::readMore() {
    while (true) {
        const ReadOutcome outcome = readArrived();
        if (outcome != ReadOutcome::wouldBlock) {
            return outcome;
        }
        // What waits to be sent goes first: the peer may wait for it (a "100 Continue") before
        // it sends more.
        if (outputPending()) {
            (void)sendDeferred(true);
        }
        if (!reactor_.waitReadable(watch_)) {
            return ReadOutcome::failed;
        }
        inputSinceTurn_ = 0;  // the loop has had its turn meanwhile
    }
}

Connection::ReadOutcome Connection::readArrived() {
    if (!watch_.readable && !watch_.hangup) {
        return ReadOutcome::wouldBlock;
    }
    Workspace& work = *work_;
    if (work.inputBegin == work.inputEnd) {
        work.inputBegin = work.inputEnd = 0;
    }
    if (work.inputEnd == work.input.size()) {
        if (work.inputBegin > 0) {
            compactInput();
        } else {
            // Only a head longer than the buffer gets here; the budget bounds it.
            work.input.resize(work.input.size() * 2);
        }
    }
    while (true) {
        const std::size_t space = work.input.size() - work.inputEnd;
        // Cleared before the receive, not after it: on the ring the loop hands out the socket's
        // events while this fiber waits for the receive's completion, and an event for bytes that
        // came after the receive ran must outlast its result.
        watch_.readable = false;
        const ssize_t n = event::receive(watch_.fd, std::span(work.input.data() + work.inputEnd, space));
        if (n > 0) {
            // A short read drained the socket: the loop marks it readable again when more comes.
            if (static_cast<std::size_t>(n) == space) {
                watch_.readable = true;
            }
            work.inputEnd += static_cast<std::size_t>(n);
            return ReadOutcome::data;
        }
        if (n < 0 && errno == EAGAIN) {
            if (watch_.readable) {
                continue;  // bytes came while the receive was under way
            }
            return ReadOutcome::wouldBlock;
        }
        watch_.readable = true;  // the end, or the error, is there to be read again
        if (n == 0) {
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return ReadOutcome::failed;
    }
}

ssize_t Connection::readInput(std::span<char> into) {
    if (!takeTurnIfDue()) {
        return -1;
    }
    return takeInput(into, buffered() == 0 ? readMore() : ReadOutcome::data);
}

ssize_t Connection::readArrivedInput(std::span<char> into) {
    if (!takeTurnIfDue()) {
        return -1;
    }
    return takeInput(into, buffered() == 0 ? readArrived() : ReadOutcome::data);
}

// A body is read, or thrown away, in pieces with the loop's other connections served in between:
// one whose bytes are all there, however long, would otherwise be taken in one go while every
// other connection of the loop waits. Only its reader knows where a body goes on, so the turn is
// a yield: the connection has work, and keeps its fiber for it.
bool Connection::takeTurnIfDue() {
    if (inputSinceTurn_ < inputPerTurn) {
        return true;
    }
    inputSinceTurn_ = 0;
    return reactor_.yield();
}

ssize_t Connection::takeInput(std::span<char> into, ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::data:
            break;
        case ReadOutcome::closed:
            return 0;
        case ReadOutcome::failed:
            return -1;
        case ReadOutcome::wouldBlock:
            return ConnectionIo::wouldBlock;
    }
    const std::size_t n = std::min(into.size(), buffered());
    std::memcpy(into.data(), work_->input.data() + work_->inputBegin, n);
    work_->inputBegin += n;
    inputSinceTurn_ += n;
    return static_cast<ssize_t>(n);
}

std::size_t Connection::writeAll(std::string_view first, std::string_view second, bool wait) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                               iovec{const_cast<char*>(second.data()), second.size()}};
    std::size_t index = parts[0].iov_len == 0 ? 1 : 0;
    std::size_t written = 0;
    while (!writeFailed_ && index < parts.size()) {
        msghdr message{};
        message.msg_iov = &parts[index];
        message.msg_iovlen = parts.size() - index;
        // MSG_NOSIGNAL: a peer that has gone fails the write with EPIPE instead of raising SIGPIPE.
        watch_.writable = false;
        const ssize_t n = event::sendMessage(watch_.fd, message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN && !wait) {
                return written;
            }
            if (errno == EINTR || (errno == EAGAIN && reactor_.waitWritable(watch_))) {
                continue;
            }
            writeFailed_ = true;
            return written;
        }
        written += static_cast<std::size_t>(n);
        auto done = static_cast<std::size_t>(n);
        while (index < parts.size() && done >= parts[index].iov_len) {
            done -= parts[index].iov_len;
            ++index;
        }
        if (index < parts.size()) {
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
            parts[index].iov_len -= done;
        }
    }
    return written;
}

// While a handler runs or a response is finished, what the socket does not take at once stays in
// the write buffer for finishRequest to send, parked, as long as it is no more than a small
// answer (a buffer and a body buffer): a client that pipelines requests for small files and does
// not read the answers then holds no fiber. More than that waits for the socket here. A connection
// that closes next (a refused head) sends all before it closes.
void Connection::writeOutputAnd(std::string_view bytes) {
    std::string& output = work_->output;
    const std::size_t total = output.size() + bytes.size();
    const bool mayKeep = (dispatching_ || finishing_) && total <= keptOutputLimit;
    const std::size_t written = writeAll(output, bytes, !mayKeep);
    if (writeFailed_ || written == total) {
        output.clear();
    } else if (written < output.size()) {
        output.erase(0, written);
        output += bytes;
    } else {
        output.assign(bytes.substr(written - output.size()));
    }
}

void Connection::bufferOutput(std::string_view bytes) {
    if (writeFailed_) {
        return;
    }
    if (work_->output.size() + bytes.size() <= bufferSize) {
        work_->output += bytes;
        return;
    }
    if (pendingBody_) {
        (void)sendDeferred(true);
    }
    writeOutputAnd(bytes);
}

void Connection::flushOutput() {
    flushOutputWith({});
}

// While finishing, or behind a file that is still being sent, what is flushed waits in the write
// buffer for finishRequest to send it; the bytes of a handler's last write are few (they passed
// through the response's body buffer), so that holds a little more than the buffer at most.
void Connection::flushOutputWith(std::string_view bytes) {
    if (writeFailed_) {
        work_->output.clear();
        return;
    }
    if ((finishing_ || pendingBody_) && work_->output.size() + bytes.size() <= keptOutputLimit) {
        work_->output += bytes;
        return;
    }
    if (pendingBody_) {
        (void)sendDeferred(true);
    }
    // The write buffer and the bytes go out in one call.
    if (!(work_->output.empty() && bytes.empty())) {
        writeOutputAnd(bytes);
    }
}

bool Connection::outputPending() const noexcept {
    return !writeFailed_ && (pendingBody_ || (work_ && !work_->output.empty()));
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

Connection::Sent Connection::sendDeferred(bool wait) {
    Workspace& work = *work_;
    // Gathered bytes count like a file's pieces: without `wait`, a turn sends about one piece.
    std::size_t gathered = 0;
    while (pendingBody_ && !writeFailed_) {
        PendingBody& body = *pendingBody_;
        if (!wait && gathered >= static_cast<std::size_t>(sendPiece)) {
            return Sent::piece;
        }
        gathered += body.before.size();
        if (!sendBuffered(body.before, wait)) {
            return Sent::blocked;
        }
        switch (sendFilePieces(body.file, body.offset, body.left, wait)) {
            case FileSend::wouldBlock:
                return Sent::blocked;
            case FileSend::piece:
                return Sent::piece;
            case FileSend::done:
                break;
            case FileSend::fileEnded:  // the body falls short of its length: the connection closes
            case FileSend::failed:
                writeFailed_ = true;
                continue;
        }
        if (body.source && takePieces(body)) {
            continue;
        }
        work.output.insert(0, body.after);  // what was written after it goes next
        pendingBody_.reset();
    }
    if (writeFailed_) {
        pendingBody_.reset();
        work.output.clear();
        return Sent::all;
    }
    return sendBuffered(work.output, wait) ? Sent::all : Sent::blocked;
}

// Part heads and small file ranges are gathered in `before` up to the size of the write buffer
// (the ranges read into it), so that a multipart body of many small parts leaves in few writes; a
// larger range becomes the file to send next. A file that ends early fails the body.
bool Connection::takePieces(PendingBody& body) {
    while (body.left == 0 && body.before.size() < bufferSize) {
        const BodySource::Piece piece = body.source->next();
        if (piece.ends()) {
            body.source.reset();
            break;
        }
        if (!piece.bytes.empty()) {
            body.before += piece.bytes;
            continue;
        }
        if (piece.count > static_cast<std::int64_t>(bufferSize - body.before.size())) {
            body.file = piece.file;
            body.offset = piece.offset;
            body.left = piece.count;
            break;
        }
        const std::size_t at = body.before.size();
        body.before.resize(at + static_cast<std::size_t>(piece.count));
        std::size_t got = 0;
        while (at + got < body.before.size()) {
            const ssize_t n = event::readFile(
                piece.file, std::span(body.before.data() + at + got, body.before.size() - at - got),
                static_cast<off_t>(piece.offset) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                writeFailed_ = true;
                return true;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    return !body.before.empty() || body.left > 0;
}

// Sends `bytes` and empties it; without `wait`, false when the socket takes no more, with what
// it did not take left in `bytes`. A failed write empties it too.
bool Connection::sendBuffered(std::string& bytes, bool wait) {
    if (wait) {
        if (!bytes.empty()) {
            (void)writeAll(bytes, {}, true);
        }
        bytes.clear();
        return true;
    }
    while (!bytes.empty() && !writeFailed_) {
        iovec part{bytes.data(), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        watch_.writable = false;
        const ssize_t n = event::sendMessage(watch_.fd, message, MSG_NOSIGNAL);
        if (n > 0) {
            bytes.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            return false;
        } else if (n < 0 && errno != EINTR) {
            writeFailed_ = true;
        }
    }
    bytes.clear();
    return true;
}

void Connection::writeRaw(std::string_view bytes) {
    bufferOutput(bytes);
    flushOutput();
}

// What the socket does not take at once, and all but the first piece of a large body, is left to a
// duplicate of the file's descriptor, sent by finishRequest once the handler has returned, so that
// a client that reads slowly keeps the connection parked rather than on a fiber, and one that
// reads fast takes a turn of the loop between pieces without one. The handler closes its own
// descriptor as usual. A file sent while finishing is left to finishRequest whole, behind what was
// written before it.
std::int64_t Connection::sendFile(int fd, std::int64_t offset, std::int64_t count) {
    Workspace& work = *work_;
    if (pendingBody_) {
        (void)sendDeferred(true);  // an earlier body goes first, whole
    }
    off_t position = offset;
    std::int64_t left = count;
    // A body of one piece goes out at once, as a small answer does; a larger one on bulk turns.
    mayPiece_ = mayPiece_ || count <= sendPiece;
    // What was written before the file goes first; both go as far as the socket takes them now.
    const auto sentAll = [&] {
        const FileSend sent = sendFilePieces(fd, position, left, false);
        return sent != FileSend::wouldBlock && sent != FileSend::piece;
    };
    const bool rest =
        !writeFailed_ && (finishing_ || !sendBuffered(work.output, false) || !sentAll());
    if (rest) {
        if (support::FileDescriptor copy{::fcntl(fd, F_DUPFD_CLOEXEC, 0)}) {
            pendingBody_ = std::make_unique<PendingBody>();
            pendingBody_->file = copy.get();
            pendingBody_->descriptor = std::move(copy);
            pendingBody_->offset = position;
            pendingBody_->left = left;
            pendingBody_->before.assign(work.output);
            work.output.clear();
            return count;
        }
        (void)sendBuffered(work.output, true);
        (void)sendFilePieces(fd, position, left, true);
    }
    return count - left;
}

// The source's pieces go as far as the socket takes them now, behind what was written before
// them, and the rest is left to finishRequest (all of it while finishing).
bool Connection::sendSource(std::unique_ptr<BodySource> source) {
    if (pendingBody_) {
        (void)sendDeferred(true);  // an earlier body goes first, whole
    }
    if (writeFailed_) {
        return false;
    }
    pendingBody_ = std::make_unique<PendingBody>();
    pendingBody_->source = std::move(source);
    pendingBody_->before.assign(work_->output);
    work_->output.clear();
    if (!finishing_) {
        (void)sendDeferred(false);
    }
    return !writeFailed_;
}

Connection::FileSend Connection::sendFilePieces(int fd,
                                                off_t& position,
                                                std::int64_t& left,
                                                bool wait) {
    while (!writeFailed_ && left > 0) {
        if (!wait && !mayPiece_) {
            return FileSend::piece;
        }
        watch_.writable = false;
        const ssize_t n = ::sendfile(watch_.fd, fd, &position,
                                     static_cast<std::size_t>(std::min(left, sendPiece)));
        if (n > 0) {
            left -= n;
            if (!wait) {
                mayPiece_ = false;
            }
            if (left > 0 && !wait) {
                return FileSend::piece;
            }
            if (left > 0 && !reactor_.yieldForBulk()) {
                writeFailed_ = true;
            }
            continue;
        }
        if (n == 0) {
            return FileSend::fileEnded;  // the file is shorter than it was
        }
        if (errno == EAGAIN && !wait) {
            return FileSend::wouldBlock;
        }
        if (errno == EINTR || (errno == EAGAIN && reactor_.waitWritable(watch_))) {
            continue;
        }
        writeFailed_ = true;
    }
    return writeFailed_ ? FileSend::failed : FileSend::done;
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
    flushOutput();
    ::shutdown(watch_.fd, SHUT_WR);
    stage_ = Stage::closing;
    return Next::awaitClose;
}

void Connection::beginHead() {
    work_->parser.begin(work_->request);
    work_->request.remoteAddress = peer_;
    if (previousWasPost_) {
        // RFC 9112 2.2: some old clients send an extra CRLF after a POST body.
        std::size_t skipped = 0;
        while (
            skipped < 4 && work_->inputBegin < work_->inputEnd &&
            (work_->input[work_->inputBegin] == '\r' || work_->input[work_->inputBegin] == '\n')) {
            ++work_->inputBegin;
            ++skipped;
        }
    }
}

// The parser resumes where its previous call stopped, so a head that comes in pieces, with parks
// in between, is scanned once.
Connection::Next Connection::readHead() {
    bool peerClosed = false;
    HeadParse parsed;
    while (true) {
        parsed =
            work_->parser.parse({work_->input.data() + work_->inputBegin, buffered()}, peerClosed);
        if (parsed.status != HeadStatus::incomplete) {
            break;
        }
        if (peerClosed) {
            return Next::close;
        }
        const std::size_t before = buffered();
        switch (readArrived()) {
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
    work_->inputBegin += parsed.consumed;
    inputSinceTurn_ += parsed.consumed;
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
        dispatching_ = true;
        handler_->dispatch(work_->request, response);
        dispatching_ = false;
        return true;
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (...) {
        dispatching_ = false;
        failure = std::current_exception();
    }
    // A failure that escaped every handler: log it, send what is already in the connection's
    // buffer, drop the rest of the response, and close.
    logPanic(peer_, failure);
    (void)sendDeferred(true);
    flushOutput();
    return false;
}

void Connection::releaseGrownStorage() {
    Workspace& work = *work_;
    if (work.input.size() > bufferSize && buffered() <= bufferSize) {
        // A long head grew the buffer; give the memory back once it is consumed.
        std::vector<char> smaller(bufferSize);
        std::copy(work.input.begin() + static_cast<std::ptrdiff_t>(work.inputBegin),
                  work.input.begin() + static_cast<std::ptrdiff_t>(work.inputEnd), smaller.begin());
        work.inputEnd -= work.inputBegin;
        work.inputBegin = 0;
        work.input.swap(smaller);
    }
    // So is the storage that a long head, or a long answer to it, grew (ordinary sizes stay).
    work.parser.releaseStorage();
    work.responseHeaders.releaseAbove(RequestHeadParser::keptStorage);
    releaseAbove(work.headScratch, RequestHeadParser::keptStorage);
}

}  // namespace depot::transport
