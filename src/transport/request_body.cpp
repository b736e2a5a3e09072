// The chunked decoder (sizes, extensions, trailers) and the reader of a declared length.

#include "transport/request_body.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "support/text.hpp"
#include "transport/connection_io.hpp"
#include "transport/field_syntax.hpp"

namespace depot::transport {
namespace {

constexpr std::size_t maxChunkLine = 4096;

// Text of a chunk extension or a trailer value: no control byte other than a tab.
bool validFieldText(std::string_view text) noexcept {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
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
    chunkOpen_ = false;
    crlfPending_ = false;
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
    if (n < 0) {
        failed_ = true;
    }
    return n;
}

ssize_t RequestBody::readDeclared(std::span<char> into) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(into.size())));
    const ssize_t n = io_->readInput(into.first(want));
    if (n <= 0) {
        return -1;  // the peer closed before the declared end
    }
    remaining_ -= n;
    sawEnd_ = remaining_ == 0;
    return n;
}

// One line of the chunked framing: it ends at CR LF, which is not stored. A bare LF, a CR that no
// LF follows, or a line longer than `capacity` is malformed.
bool RequestBody::readLine(char* line, std::size_t capacity, std::size_t& length) {
    length = 0;
    bool afterCr = false;
    while (true) {
        char c = 0;
        if (io_->readInput({&c, 1}) != 1) {
            return false;
        }
        if (c == '\n') {
            return afterCr;
        }
        if (afterCr) {
            return false;
        }
        if (c == '\r') {
            afterCr = true;
            continue;
        }
        if (length == capacity) {
            return false;
        }
        line[length++] = c;
    }
}

// chunk-size [ chunk-ext ] CRLF (RFC 9112 7.1): hexadecimal digits, any number of them, whose value
// fits in 63 bits (the bound is tested before each step, so it never wraps); spaces or tabs may
// follow. Extensions are ignored, but may hold no control byte other than a tab.
bool RequestBody::readChunkSize() {
    std::array<char, maxChunkLine> line{};
    std::size_t length = 0;
    if (!readLine(line.data(), line.size(), length)) {
        return false;
    }
    std::string_view text(line.data(), length);
    if (const std::size_t semicolon = text.find(';'); semicolon != std::string_view::npos) {
        if (!validFieldText(text.substr(semicolon + 1))) {
            return false;
        }
        text = text.substr(0, semicolon);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t size = 0;
    for (const char c : text) {
        const int digit = support::hexDigitValue(c);
        if (digit < 0 || size > (max - digit) / 16) {
            return false;
        }
        size = size * 16 + digit;
    }
    remaining_ = size;
    return true;
}

// trailer-section (RFC 9112 7.1.2): field lines up to an empty line. They are thrown away, but
// each must be a field line: a token name, a colon and a value without control bytes other than a
// tab (no line folding).
bool RequestBody::skipTrailers() {
    std::array<char, maxChunkLine> line{};
    while (true) {
        std::size_t length = 0;
        if (!readLine(line.data(), line.size(), length)) {
            return false;
        }
        if (length == 0) {
            return true;
        }
        const std::string_view text(line.data(), length);
        const std::size_t colon = text.find(':');
        if (colon == 0 || colon == std::string_view::npos || !isToken(text.substr(0, colon)) ||
            !validFieldText(text.substr(colon + 1))) {
            return false;
        }
    }
}

ssize_t RequestBody::readChunked(std::span<char> into) {
    if (!chunkOpen_) {
        if (crlfPending_) {
            // The data of the previous chunk ends with CR LF. It is read here, with the next
            // chunk, so that the data itself was handed out as soon as it had arrived.
            std::array<char, 2> crlf{};
            if (io_->readInput({crlf.data(), 1}) != 1 ||
                io_->readInput({crlf.data() + 1, 1}) != 1 || crlf[0] != '\r' || crlf[1] != '\n') {
                return -1;
            }
            crlfPending_ = false;
        }
        if (!readChunkSize()) {
            return -1;
        }
        if (remaining_ == 0) {
            // The last chunk: skip the trailer section up to its empty line.
            if (!skipTrailers()) {
                return -1;
            }
            sawEnd_ = true;
            return 0;
        }
        chunkOpen_ = true;
    }
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(into.size())));
    const ssize_t n = io_->readInput(into.first(want));
    if (n <= 0) {
        return -1;
    }
    remaining_ -= n;
    if (remaining_ == 0) {
        chunkOpen_ = false;
        crlfPending_ = true;
    }
    return n;
}

RequestBody::Discard RequestBody::discard(std::int64_t limit) {
    std::array<char, 8192> sink{};
    std::int64_t dropped = 0;
    while (dropped < limit) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(limit - dropped, static_cast<std::int64_t>(sink.size())));
        const ssize_t n = read({sink.data(), want});
        if (n < 0) {
            return Discard::failed;
        }
        if (n == 0) {
            return Discard::ended;
        }
        dropped += n;
    }
    return Discard::limitReached;
}

bool RequestBody::close() {
    if (closed_) {
        return true;
    }
    bool ok = true;
    if (sawEnd_ || (!chunked_ && closing_)) {
        // Nothing to read: the body is complete, or the connection closes anyway.
    } else if (!chunked_ && remaining_ > maxDiscard) {
        closedEarly_ = true;
    } else {
        switch (discard(maxDiscard)) {
            case Discard::ended:
                break;
            case Discard::limitReached:
                closedEarly_ = true;
                break;
            case Discard::failed:
                ok = false;
                break;
        }
    }
    closed_ = true;
    return ok;
}

}  // namespace depot::transport
