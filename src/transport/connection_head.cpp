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

void Connection::writeRaw(std::string_view bytes) {
    stream_.bufferOutput(bytes);
    stream_.flushOutput();
}

}  // namespace depot::transport
