// The chunked decoder (sizes, extensions, trailers) and the reader of a declared length.

#include "transport/request_body.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "support/text.hpp"
#include "transport/connection_io.hpp"
#include "transport/field_syntax.hpp"
#include "transport/request_head_parser.hpp"

namespace depot::transport {
namespace {

static_assert(RequestBody::framingAllowance == RequestHeadParser::headLimit,
              "a body's framing is bounded as a head is");

constexpr std::size_t maxChunkLine = 4096;

// A byte of a chunk extension or a trailer value: no control byte other than a tab.
bool isFieldTextByte(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 || c == '\t') && byte != 0x7F;
}

}  // namespace

void RequestBody::reset(ConnectionIo* io, std::int64_t contentLength, bool closing) noexcept {
    io_ = io;
    chunked_ = contentLength < 0;
    remaining_ = chunked_ ? 0 : contentLength;
    closing_ = closing;
    sawEnd_ = contentLength == 0;
    failed_ = false;
    closed_ = false;
    closedEarly_ = false;
    expectContinue_ = false;
    continueAllowed_ = false;
    waitForInput_ = true;
    discardWaiting_ = false;
    discarded_ = 0;
    framingLeft_ = framingAllowance;
    framingOverrun_ = false;
    startLine(Framing::sizeLine);
}

ssize_t RequestBody::read(std::span<char> into) {
    if (closed_ || failed_) {
        return -1;
    }
    if (sawEnd_ || into.empty()) {
        return 0;
    }
    if (expectContinue_ && continueAllowed_) {
        continueAllowed_ = false;
        io_->bufferOutput("HTTP/1.1 100 Continue\r\n\r\n");
        io_->flushOutput();
    }
    const ssize_t n = chunked_ ? readChunked(into) : readDeclared(into);
    if (n == -1) {
        failed_ = true;
    }
    return n;  // wouldBlock leaves the body where it stood
}

ssize_t RequestBody::input(std::span<char> into) {
    return waitForInput_ ? io_->readInput(into) : io_->readArrivedInput(into);
}

// Up to remaining_ bytes of data, a declared body's or a chunk's.
ssize_t RequestBody::readData(std::span<char> into) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(into.size())));
    const ssize_t n = input(into.first(want));
    if (n == ConnectionIo::wouldBlock) {
        return n;
    }
    if (n <= 0) {
        return -1;  // the peer closed before the data's end
    }
    remaining_ -= n;
    return n;
}

ssize_t RequestBody::readDeclared(std::span<char> into) {
    const ssize_t n = readData(into);
    sawEnd_ = remaining_ == 0;
    return n;
}

ssize_t RequestBody::readChunked(std::span<char> into) {
    while (framing_ != Framing::data) {
        if (framingLeft_ == 0) {
            framingOverrun_ = true;  // the byte that would pass the allowance is left unread
            return -1;
        }
        char c = 0;
        const ssize_t n = input({&c, 1});
        if (n == ConnectionIo::wouldBlock) {
            return n;
        }
        if (n != 1 || !takeFramingByte(c)) {
            return -1;
        }
        --framingLeft_;
        if (sawEnd_) {
            return 0;
        }
    }
    const ssize_t n = readData(into);
    if (n > 0) {
        framingLeft_ = std::min(framingLeft_ + n, framingAllowance);
    }
    if (remaining_ == 0) {
        // The CR LF after the data is read with the next chunk, so that the data itself was
        // handed out as soon as it had arrived.
        framing_ = Framing::dataCr;
    }
    return n;
}

void RequestBody::startLine(Framing line) noexcept {
    framing_ = line;
    lineLength_ = 0;
    lineInvalid_ = false;
    afterSeparator_ = false;
    sizeBlank_ = false;
    sizeDigits_ = false;
}

// Lines of the framing end at CR LF, which is not part of the line: a bare LF, a CR that no LF
// follows, or a line longer than maxChunkLine is malformed at once.
bool RequestBody::takeFramingByte(char c) {
    switch (framing_) {
        case Framing::sizeLine:
        case Framing::trailerLine:
            if (c == '\r') {
                framing_ =
                    framing_ == Framing::sizeLine ? Framing::sizeLineLf : Framing::trailerLineLf;
                return true;
            }
            if (c == '\n' || lineLength_ == maxChunkLine) {
                return false;
            }
            ++lineLength_;
            if (framing_ == Framing::sizeLine) {
                takeSizeLineByte(c);
            } else {
                takeTrailerLineByte(c);
            }
            return true;
        case Framing::sizeLineLf:
            return c == '\n' && endSizeLine();
        case Framing::trailerLineLf:
            return c == '\n' && endTrailerLine();
        case Framing::dataCr:
            lineInvalid_ = c != '\r';
            framing_ = Framing::dataLf;
            return true;
        case Framing::dataLf:
            if (lineInvalid_ || c != '\n') {
                return false;
            }
            startLine(Framing::sizeLine);
            return true;
        case Framing::data:
            break;
    }
    return false;
}

// chunk-size [ chunk-ext ] (RFC 9112 7.1): hexadecimal digits, any number of them, whose value
// fits in 63 bits (the bound is tested before each step, so it never wraps); spaces or tabs may
// follow. Extensions are ignored, but may hold no control byte other than a tab.
void RequestBody::takeSizeLineByte(char c) {
    if (afterSeparator_) {
        lineInvalid_ = lineInvalid_ || !isFieldTextByte(c);
        return;
    }
    if (c == ';') {
        afterSeparator_ = true;
        return;
    }
    if (c == ' ' || c == '\t') {
        sizeBlank_ = true;
        lineInvalid_ = lineInvalid_ || !sizeDigits_;
        return;
    }
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const int digit = support::hexDigitValue(c);
    if (digit < 0 || sizeBlank_ || remaining_ > (max - digit) / 16) {
        lineInvalid_ = true;
        return;
    }
    remaining_ = remaining_ * 16 + digit;
    sizeDigits_ = true;
}

bool RequestBody::endSizeLine() {
    if (lineInvalid_ || !sizeDigits_) {
        return false;
    }
    if (remaining_ == 0) {
        startLine(Framing::trailerLine);  // the last chunk: the trailer section follows
    } else {
        framing_ = Framing::data;
    }
    return true;
}

// trailer-section (RFC 9112 7.1.2): field lines up to an empty line. They are thrown away, but
// each must be a field line: a token name, a colon and a value without control bytes other than a
// tab (no line folding).
void RequestBody::takeTrailerLineByte(char c) {
    if (afterSeparator_) {
        lineInvalid_ = lineInvalid_ || !isFieldTextByte(c);
    } else if (c == ':') {
        afterSeparator_ = true;
        lineInvalid_ = lineInvalid_ || lineLength_ == 1;  // an empty name
    } else {
        lineInvalid_ = lineInvalid_ || !isTokenChar(static_cast<unsigned char>(c));
    }
}

bool RequestBody::endTrailerLine() {
    if (lineLength_ == 0) {
        sawEnd_ = true;
        return true;
    }
    if (lineInvalid_ || !afterSeparator_) {
        return false;
    }
    startLine(Framing::trailerLine);
    return true;
}

RequestBody::Discard RequestBody::discard(std::int64_t limit, Arrival arrival) {
    if (!discardWaiting_) {
        discarded_ = 0;
    }
    discardWaiting_ = false;
    waitForInput_ = arrival == Arrival::wait;
    std::array<char, 8192> sink{};
    Discard outcome = Discard::limitReached;
    while (discarded_ < limit) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(limit - discarded_, static_cast<std::int64_t>(sink.size())));
        const ssize_t n = read({sink.data(), want});
        if (n == ConnectionIo::wouldBlock) {
            discardWaiting_ = true;
            outcome = Discard::waiting;
            break;
        }
        if (n < 0) {
            outcome = framingOverrun_ ? Discard::limitReached : Discard::failed;
            break;
        }
        if (n == 0) {
            outcome = Discard::ended;
            break;
        }
        discarded_ += n;
    }
    waitForInput_ = true;
    return outcome;
}

bool RequestBody::close() {
    return close(Arrival::wait).value_or(false);
}

std::optional<bool> RequestBody::close(Arrival arrival) {
    if (closed_) {
        return true;
    }
    bool ok = true;
    if (sawEnd_ || (!chunked_ && closing_)) {
        // Nothing to read: the body is complete, or the connection closes anyway.
    } else if (!chunked_ && !discardWaiting_ && remaining_ > maxDiscard) {
        closedEarly_ = true;
    } else {
        switch (discard(maxDiscard, arrival)) {
            case Discard::ended:
                break;
            case Discard::limitReached:
                closedEarly_ = true;
                break;
            case Discard::failed:
                ok = false;
                break;
            case Discard::waiting:
                return std::nullopt;
        }
    }
    closed_ = true;
    return ok;
}

}  // namespace depot::transport
