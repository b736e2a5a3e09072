// Waiting for a request and reading its head: the bytes that must arrive first, the head parsed
// as it comes in, and the fixed answers to heads the connection refuses.

#include <string>
#include <string_view>

#include "transport/connection.hpp"
#include "transport/connection_workspace.hpp"
#include "transport/request_head_parser.hpp"
#include "transport/status_text.hpp"

namespace depot::transport {
namespace {

// The fixed answers to heads the connection refuses are plain text, and the connection closes.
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

}  // namespace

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
        // The rest of a head is read at once: a head that trickles in then costs a fiber only for
        // the moment it takes to find that it is still incomplete, not a wait for the loop's ring.
        switch (stream_.readArrived(true)) {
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
            refuse(headRefusal("431 Request Header Fields Too Large"),
                   CloseSequence::halfCloseAndWait);
            return Next::serve;
        case HeadStatus::unsupportedTransferEncoding:
            refuse("HTTP/1.1 501 Not Implemented" + std::string(errorHeaders) +
                       "Unsupported transfer encoding",
                   CloseSequence::plain);
            return Next::serve;
        case HeadStatus::malformed:
            refuse(headRefusal("400 Bad Request"), CloseSequence::plain);
            return Next::serve;
        case HeadStatus::incomplete:
        case HeadStatus::complete:
            break;
    }
    stream_.consume(parsed.consumed);
    if (const HeadRejection rejection = headRejection(work_->parser, work_->request);
        rejection.status != 0) {
        refuse(headRefusalWithMessage(rejection.status, rejection.message), CloseSequence::plain);
        return Next::serve;
    }
    previousWasPost_ = work_->request.method == "POST";
    return Next::serve;
}

// The refusal is finished like any answer: what the socket does not take at once is kept while the
// connection parks, so a client that sends bad heads and reads nothing holds no fiber. Nothing more
// is read from the connection, so its input goes at once.
void Connection::refuse(std::string_view answer, CloseSequence verdict) {
    stream_.skip(stream_.buffered());
    stream_.hold(Holding::all);
    stream_.bufferOutput(answer);
    stream_.flushOutput();
    verdict_ = verdict;
}

}  // namespace depot::transport
