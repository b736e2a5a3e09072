#include "transport/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "support/failure_message.hpp"
#include "support/stack_trace.hpp"
#include "transport/field_syntax.hpp"
#include "transport/request_handler.hpp"
#include "transport/server_log.hpp"
#include "transport/status_text.hpp"
#include "transport/transport_response.hpp"

namespace depot::transport {
namespace {

constexpr std::string_view errorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string plainAnswer(std::string_view publicError) {
    std::string answer = "HTTP/1.1 ";
    answer += publicError;
    answer += errorHeaders;
    answer += publicError;
    return answer;
}

std::string messageAnswer(int status, std::string_view message) {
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

}  // namespace

Connection::Connection(Reactor& reactor, support::FileDescriptor socket, std::string peer)
    : reactor_(reactor), socket_(std::move(socket)), peer_(std::move(peer)), input_(bufferSize) {
    watch_.fd = socket_.get();
    reactor_.watch(watch_);
    output_.reserve(bufferSize);
    headScratch_.reserve(512);
}

Connection::ReadOutcome Connection::readMore() {
    if (inputBegin_ == inputEnd_) {
        inputBegin_ = inputEnd_ = 0;
    }
    if (inputEnd_ == input_.size()) {
        if (inputBegin_ > 0) {
            std::copy(input_.begin() + static_cast<std::ptrdiff_t>(inputBegin_),
                      input_.begin() + static_cast<std::ptrdiff_t>(inputEnd_), input_.begin());
            inputEnd_ -= inputBegin_;
            inputBegin_ = 0;
        } else {
            // Only a head longer than the buffer gets here; the budget bounds it.
            input_.resize(input_.size() * 2);
        }
    }
    while (true) {
        if (!watch_.readable && !watch_.hangup) {
            if (!reactor_.waitReadable(watch_)) {
                return ReadOutcome::failed;
            }
            continue;
        }
        const std::size_t space = input_.size() - inputEnd_;
        const ssize_t n = ::recv(watch_.fd, input_.data() + inputEnd_, space, 0);
        if (n > 0) {
            // A short read drained the socket: the loop marks it readable again when more comes.
            if (static_cast<std::size_t>(n) < space) {
                watch_.readable = false;
            }
            inputEnd_ += static_cast<std::size_t>(n);
            return ReadOutcome::data;
        }
        if (n == 0) {
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return ReadOutcome::failed;
        }
        watch_.readable = false;
    }
}

ssize_t Connection::readInput(std::span<char> into) {
    if (buffered() == 0) {
        switch (readMore()) {
            case ReadOutcome::data:
                break;
            case ReadOutcome::closed:
                return 0;
            case ReadOutcome::failed:
                return -1;
        }
    }
    const std::size_t n = std::min(into.size(), buffered());
    std::memcpy(into.data(), input_.data() + inputBegin_, n);
    inputBegin_ += n;
    return static_cast<ssize_t>(n);
}

void Connection::writeAll(std::string_view first, std::string_view second) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                               iovec{const_cast<char*>(second.data()), second.size()}};
    std::size_t index = parts[0].iov_len == 0 ? 1 : 0;
    while (!writeFailed_ && index < parts.size()) {
        msghdr message{};
        message.msg_iov = &parts[index];
        message.msg_iovlen = parts.size() - index;
        // MSG_NOSIGNAL: a peer that has gone fails the write with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::sendmsg(watch_.fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || (errno == EAGAIN && reactor_.waitWritable(watch_))) {
                continue;
            }
            writeFailed_ = true;
            return;
        }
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
}

void Connection::bufferOutput(std::string_view bytes) {
    if (writeFailed_) {
        return;
    }
    if (output_.size() + bytes.size() <= bufferSize) {
        output_ += bytes;
        return;
    }
    writeAll(output_, bytes);
    output_.clear();
}

void Connection::flushOutput() {
    if (output_.empty() || writeFailed_) {
        output_.clear();
        return;
    }
    writeAll(output_, {});
    output_.clear();
}

void Connection::writeRaw(std::string_view bytes) {
    bufferOutput(bytes);
    flushOutput();
}

std::int64_t Connection::sendFile(int fd, std::int64_t offset, std::int64_t count) {
    // A large body goes in pieces, with the loop's other connections served in between: one call
    // could otherwise send a whole file while every other connection of the loop waits.
    constexpr std::int64_t piece = 1 << 20;
    flushOutput();
    std::int64_t sent = 0;
    off_t position = offset;
    while (!writeFailed_ && sent < count) {
        const ssize_t n = ::sendfile(watch_.fd, fd, &position,
                                     static_cast<std::size_t>(std::min(count - sent, piece)));
        if (n > 0) {
            sent += n;
            if (sent < count && !reactor_.yield()) {
                writeFailed_ = true;
            }
            continue;
        }
        if (n == 0) {
            break;  // the file is shorter than it was
        }
        if (errno == EINTR || (errno == EAGAIN && reactor_.waitWritable(watch_))) {
            continue;
        }
        writeFailed_ = true;
    }
    return sent;
}

void Connection::closeHalfAndWait() {
    // The peer gets our answer before the close resets the connection on its unread bytes.
    flushOutput();
    ::shutdown(watch_.fd, SHUT_WR);
    reactor_.sleepFor(std::chrono::milliseconds(500));
}

bool Connection::readRequest() {
    parser_.begin(request_);
    request_.remoteAddress = peer_;
    if (lastMethod_ == "POST") {
        // RFC 9112 2.2: some old clients send an extra CRLF after a POST body.
        std::size_t skipped = 0;
        while (skipped < 4 && inputBegin_ < inputEnd_ &&
               (input_[inputBegin_] == '\r' || input_[inputBegin_] == '\n')) {
            ++inputBegin_;
            ++skipped;
        }
    }
    bool peerClosed = false;
    HeadParse parsed;
    while (true) {
        parsed = parser_.parse({input_.data() + inputBegin_, buffered()}, peerClosed);
        if (parsed.status != HeadStatus::incomplete) {
            break;
        }
        if (peerClosed) {
            return false;
        }
        const std::size_t before = buffered();
        switch (readMore()) {
            case ReadOutcome::data:
                break;
            case ReadOutcome::closed:
                if (before == 0) {
                    return false;  // nothing of a request came: close without a word
                }
                peerClosed = true;
                break;
            case ReadOutcome::failed:
                return false;
        }
    }
    switch (parsed.status) {
        case HeadStatus::tooLarge:
            writeRaw(plainAnswer("431 Request Header Fields Too Large"));
            closeHalfAndWait();
            return false;
        case HeadStatus::unsupportedTransferEncoding:
            writeRaw("HTTP/1.1 501 Not Implemented" + std::string(errorHeaders) +
                     "Unsupported transfer encoding");
            return false;
        case HeadStatus::malformed:
            writeRaw(plainAnswer("400 Bad Request"));
            return false;
        case HeadStatus::incomplete:
        case HeadStatus::complete:
            break;
    }
    inputBegin_ += parsed.consumed;
    if (const HeadRejection rejection = checkRequest(parser_, request_); rejection.status != 0) {
        writeRaw(messageAnswer(rejection.status, rejection.message));
        return false;
    }
    lastMethod_ = request_.method;
    return true;
}

void Connection::answerAsteriskOptions(TransportResponse& response) {
    response.headers().set("Content-Length", "0");
    if (request_.contentLength != 0) {
        // The body of OPTIONS * is reserved for future use; a little of it is read and dropped,
        // and anything longer ends the connection.
        if (body_.discard(4096) == RequestBody::Discard::limitReached) {
            std::array<char, 1> probe{};
            if (body_.read(probe) != 0) {
                response.markRequestBodyLimitHit();
            }
        }
    }
}

void Connection::serve(RequestHandler& handler) {
    while (readRequest()) {
        body_.reset(this, request_.contentLength, request_.closeRequested);
        request_.body = &body_;
        TransportResponse response(request_, *this);
        if (parser_.ambiguousFraming()) {
            response.markFramingAmbiguous();
        }
        const std::string_view expect = request_.headers.get("Expect");
        if (hasWord(expect, "100-continue")) {
            if (request_.atLeast(1, 1) && request_.contentLength != 0) {
                body_.expectContinue();
            }
        } else if (!expect.empty()) {
            response.headers().set("Connection", "close");
            response.commit(417);
            (void)response.finishResponse();
            return;
        }
        if (request_.method == "OPTIONS" && request_.target == "*") {
            answerAsteriskOptions(response);
        } else {
            try {
                handler.dispatch(request_, response);
            } catch (const boost::context::detail::forced_unwind&) {
                throw;
            } catch (...) {
                // A failure that escaped every handler: log it, send what is already in the
                // connection's buffer, drop the rest of the response, and close.
                const std::exception_ptr failure = std::current_exception();
                const std::string what = support::failureMessage(failure);
                // Where it was raised tells more than where it was caught.
                const std::optional<support::StackTrace> raised = support::takeThrowTrace(failure);
                std::string trace =
                    support::formatStackTrace(raised ? *raised : support::captureStackTrace());
                if (trace.size() > 65536) {
                    trace.resize(65536);
                }
                logServerLine("http: panic serving " + peer_ + ": " + what + "\n" + trace);
                flushOutput();
                return;
            }
        }
        switch (response.finishResponse()) {
            case CloseSequence::keepOpen:
                break;
            case CloseSequence::plain:
                flushOutput();
                return;
            case CloseSequence::halfCloseAndWait:
                closeHalfAndWait();
                return;
        }
        if (input_.size() > bufferSize && buffered() <= bufferSize) {
            // A long head grew the buffer; give the memory back once it is consumed.
            std::vector<char> smaller(bufferSize);
            std::copy(input_.begin() + static_cast<std::ptrdiff_t>(inputBegin_),
                      input_.begin() + static_cast<std::ptrdiff_t>(inputEnd_), smaller.begin());
            inputEnd_ -= inputBegin_;
            inputBegin_ = 0;
            input_.swap(smaller);
        }
        // So is the storage that a long head, or a long answer to it, grew (ordinary sizes stay).
        parser_.releaseStorage();
        responseHeaders_.releaseAbove(RequestHeadParser::keptStorage);
        releaseAbove(headScratch_, RequestHeadParser::keptStorage);
        // Wait, without a time limit, for the start of the next request.
        while (buffered() < 4) {
            if (readMore() != ReadOutcome::data) {
                return;
            }
        }
    }
}

}  // namespace depot::transport
