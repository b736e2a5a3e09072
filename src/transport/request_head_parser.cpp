// Reading the head line by line, checking the request line and the fields, and the rules for
// Host, framing and persistence.

#include "transport/request_head_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "support/text.hpp"
#include "transport/field_syntax.hpp"

namespace depot::transport {
namespace {

using support::isSpaceOrTab;
using support::trimSpaceTab;

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// "HTTP/1.0", "HTTP/1.1", or "HTTP/" digit "." digit.
bool parseVersion(std::string_view text, int& major, int& minor) noexcept {
    if (text.size() != 8 || !text.starts_with("HTTP/") || !isDigit(text[5]) || text[6] != '.' ||
        !isDigit(text[7])) {
        return false;
    }
    major = text[5] - '0';
    minor = text[7] - '0';
    return true;
}

// RFC 9110 5.5: field values hold no control bytes other than HTAB. Every byte is tested, without
// an early exit, so that the compiler can test many at a time: values are long and nearly always
// valid.
bool validFieldValue(std::string_view value) noexcept {
    // Bitwise operators on a byte, not || on bools: the short-circuit branches keep the loop from
    // being vectorised.
    unsigned char invalid = 0;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        invalid |= static_cast<unsigned char>(((byte < 0x20) & (byte != '\t')) | (byte == 0x7F));
    }
    return invalid == 0;
}

// The bytes of a Host value: letters, digits and !$%&'()*+,-.:;=[]_~.
constexpr std::array<bool, 256> hostValueBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (const char c : std::string_view("!$%&'()*+,-.:;=[]_~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool validHostValue(std::string_view host) noexcept {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return hostValueBytes[static_cast<unsigned char>(c)]; });
}

// A Content-Length value: decimal digits that fit in 63 bits. Any number of digits is read (leading
// zeros included); the bound is tested before each step, so the value never wraps.
bool parseContentLength(std::string_view text, std::int64_t& value) noexcept {
    if (text.empty()) {
        return false;
    }
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t n = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        const int digit = c - '0';
        if (n > (max - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

// The request that opens the HTTP/2 connection preface: exactly "PRI * HTTP/2.0" and no header
// field line at all (the Host fields are counted apart from the map).
bool isPrefaceAsReceived(const TransportRequest& request, std::size_t hostFields) noexcept {
    return request.method == "PRI" && request.target == "*" && request.protocol == "HTTP/2.0" &&
           request.headers.empty() && hostFields == 0;
}

// The request's host: the authority of an absolute-form target wins over the Host field (RFC 9112
// 3.2.2). False for more than one Host field, which leaves the host in doubt.
bool resolveHost(TransportRequest& request, std::size_t hostFields, std::string_view hostField) {
    if (hostFields > 1) {
        return false;
    }
    if (request.host.empty()) {
        request.host.assign(hostField);
    }
    return true;
}

// HTTP/1.0 clients ask for a fresh answer with "Pragma: no-cache": the request carries it as the
// "Cache-Control: no-cache" that handlers look for, unless it has a Cache-Control field of its own.
void mapPragmaNoCache(HeaderMap& headers) {
    if (headers.get("Pragma") == "no-cache" && !headers.has("Cache-Control")) {
        headers.add("Cache-Control", "no-cache");
    }
}

// Persistence (RFC 9112 9.3): HTTP/1.0 closes unless it asks to keep the connection alive; later
// versions close when they ask to, and versions before 1 always.
bool asksToClose(const TransportRequest& request) {
    bool hasClose = false;
    bool hasKeepAlive = false;
    for (const HeaderField& field : request.headers.fields()) {
        if (headerNameMatches(field.name, "Connection")) {
            hasClose = hasClose || hasElement(field.value, "close");
            hasKeepAlive = hasKeepAlive || hasElement(field.value, "keep-alive");
        }
    }
    if (request.versionMajor == 1 && request.versionMinor == 0) {
        return hasClose || !hasKeepAlive;
    }
    return request.versionMajor < 1 || hasClose;
}

// What the Transfer-Encoding fields make of the body.
enum class TransferCoding {
    absent,
    chunked,              // "chunked" alone, on HTTP/1.1 or later
    unsupported,          // any other coding, or more than one field: 501
    ignoredBeforeHttp11,  // HTTP/1.0 knows no transfer coding: the body is framed as without it
};

// Reads and removes the Transfer-Encoding fields.
TransferCoding takeTransferCoding(TransportRequest& request) {
    HeaderMap& headers = request.headers;
    const std::size_t encodings = headers.count("Transfer-Encoding");
    if (encodings == 0) {
        return TransferCoding::absent;
    }
    const bool chunkedAlone =
        encodings == 1 && equalsIgnoreCase(headers.get("Transfer-Encoding"), "chunked");
    headers.remove("Transfer-Encoding");
    if (!request.atLeast(1, 1)) {
        return TransferCoding::ignoredBeforeHttp11;
    }
    return chunkedAlone ? TransferCoding::chunked : TransferCoding::unsupported;
}

// Content-Length (RFC 9112 6.3): repeated fields must all carry the same value, which then stands
// once in the map. False for differing or unreadable values.
bool readContentLength(TransportRequest& request) {
    HeaderMap& headers = request.headers;
    const std::size_t lengths = headers.count("Content-Length");
    if (lengths == 0) {
        return true;
    }
    const std::string_view first = trimSpaceTab(headers.get("Content-Length"));
    for (const std::string_view other : headers.values("Content-Length")) {
        if (trimSpaceTab(other) != first) {
            return false;
        }
    }
    if (!parseContentLength(first, request.contentLength)) {
        return false;
    }
    if (lengths > 1) {
        const std::string single(first);
        headers.set("Content-Length", single);
    }
    return true;
}

// What follows the preface is the HTTP/2 connection itself: a body of unknown length, not chunked,
// and nothing after it that could be read as another request.
void readPrefaceToClose(TransportRequest& request) noexcept {
    request.contentLength = -1;
    request.closeRequested = true;
}

}  // namespace

void RequestHeadParser::begin(TransportRequest& request) noexcept {
    request_ = &request;
    request.method.clear();
    request.target.clear();
    request.path.clear();
    request.rawPath.clear();
    request.rawQuery.clear();
    request.host.clear();
    request.protocol.clear();
    request.versionMajor = 1;
    request.versionMinor = 1;
    request.headers.clear();
    request.contentLength = 0;
    request.closeRequested = false;
    request.urlScheme.clear();
    request.urlAuthority.clear();
    lineStart_ = 0;
    scanFrom_ = 0;
    requestLineDone_ = false;
    hostFields_ = 0;
    hostField_.clear();
    fieldPending_ = false;
    nameWithSpace_ = false;
    ambiguousFraming_ = false;
    preface_ = false;
}

HeadParse RequestHeadParser::parse(std::string_view bytes, bool peerClosed) {
    // Only the budget's worth of bytes may make up the head.
    const std::string_view window = bytes.substr(0, headLimit);
    while (true) {
        const std::size_t lf = window.find('\n', scanFrom_);
        if (lf == std::string_view::npos) {
            scanFrom_ = window.size();
            if (bytes.size() >= headLimit) {
                return {HeadStatus::tooLarge, 0};
            }
            return {peerClosed ? HeadStatus::malformed : HeadStatus::incomplete, 0};
        }
        std::string_view line = window.substr(lineStart_, lf - lineStart_);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lineStart_ = lf + 1;
        scanFrom_ = lineStart_;

        if (!requestLineDone_) {
            if (!parseRequestLine(line)) {
                return {HeadStatus::malformed, 0};
            }
            requestLineDone_ = true;
            continue;
        }
        if (line.empty()) {
            if (!addPendingField(window)) {
                return {HeadStatus::malformed, 0};
            }
            const HeadStatus status = finishHead();
            return {status, status == HeadStatus::complete ? lineStart_ : 0};
        }
        if (isSpaceOrTab(line.front())) {
            // An obsolete line folding (RFC 9112 5.2) continues the previous field with one space;
            // a header block cannot begin with one.
            if (!fieldPending_) {
                return {HeadStatus::malformed, 0};
            }
            if (!pendingFolded_) {
                pendingField_.assign(window.substr(pendingStart_, pendingLength_));
                pendingFolded_ = true;
            }
            pendingField_ += ' ';
            pendingField_ += trimSpaceTab(line);
            continue;
        }
        if (line.find(':') == std::string_view::npos) {
            return {HeadStatus::malformed, 0};
        }
        if (!addPendingField(window)) {
            return {HeadStatus::malformed, 0};
        }
        // The line stays where it is until the next line shows whether a folding continues it.
        const std::string_view field = trimSpaceTab(line);
        pendingStart_ = static_cast<std::size_t>(field.data() - window.data());
        pendingLength_ = field.size();
        pendingFolded_ = false;
        fieldPending_ = true;
    }
}

bool RequestHeadParser::addPendingField(std::string_view head) {
    if (!fieldPending_) {
        return true;
    }
    fieldPending_ = false;
    return addFieldLine(pendingFolded_ ? std::string_view(pendingField_)
                                       : head.substr(pendingStart_, pendingLength_));
}

bool RequestHeadParser::parseRequestLine(std::string_view line) {
    const std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) {
        return false;
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view rest = line.substr(firstSpace + 1);
    const std::size_t secondSpace = rest.find(' ');
    if (secondSpace == std::string_view::npos) {
        return false;
    }
    const std::string_view target = rest.substr(0, secondSpace);
    const std::string_view version = rest.substr(secondSpace + 1);
    TransportRequest& request = *request_;
    if (!parseVersion(version, request.versionMajor, request.versionMinor) || !isToken(method)) {
        return false;
    }
    const bool authorityForm = method == "CONNECT" && !target.starts_with('/');
    if (!parseRequestTarget(target, authorityForm, target_)) {
        return false;
    }
    request.method.assign(method);
    request.target.assign(target);
    request.protocol.assign(version);
    request.path.swap(target_.path);
    request.rawPath.swap(target_.rawPath);
    request.rawQuery.swap(target_.rawQuery);
    request.host.swap(target_.host);
    request.urlScheme.swap(target_.scheme);
    request.urlAuthority.swap(target_.authority);
    if (authorityForm) {
        request.urlScheme.clear();
    }
    return true;
}

bool RequestHeadParser::addFieldLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimSpaceTab(line.substr(colon + 1));
    if (name.empty() || !validFieldValue(value)) {
        return false;
    }
    if (equalsIgnoreCase(name, "Host")) {
        // Kept out of the map, which would otherwise have to close the gap it leaves behind once
        // the checks after the head have read it.
        if (hostFields_++ == 0) {
            hostField_.assign(value);
        }
        return true;
    }
    HeaderField& field = request_->headers.addRaw();
    if (!assignCanonicalHeaderName(field.name, name)) {
        // Not a token, so kept as received: with a space it is refused once the head is complete,
        // with any other byte the head is malformed (and the map is not read again).
        for (const char c : name) {
            if (c != ' ' && !isTokenChar(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        nameWithSpace_ = true;
    }
    field.value.assign(value);
    return true;
}

HeadStatus RequestHeadParser::finishHead() {
    TransportRequest& request = *request_;
    // Decided on the fields as received, before framing fields are removed or others added.
    preface_ = isPrefaceAsReceived(request, hostFields_);
    if (!resolveHost(request, hostFields_, hostField_)) {
        return HeadStatus::malformed;
    }
    mapPragmaNoCache(request.headers);
    request.closeRequested = asksToClose(request);
    if (const HeadStatus framing = decideFraming(request); framing != HeadStatus::complete) {
        return framing;
    }
    if (preface_) {
        readPrefaceToClose(request);
    }
    return HeadStatus::complete;
}

// Body framing (RFC 9112 6). Both framings at once, or Transfer-Encoding on HTTP/1.0, are the
// classic opening for request smuggling behind a proxy that reads them differently: such a request
// is answered and then the connection closes (RFC 9112 6.1).
HeadStatus RequestHeadParser::decideFraming(TransportRequest& request) {
    switch (takeTransferCoding(request)) {
        case TransferCoding::chunked:
            ambiguousFraming_ = request.headers.has("Content-Length");
            request.headers.remove("Content-Length");
            request.contentLength = -1;
            return HeadStatus::complete;
        case TransferCoding::unsupported:
            return HeadStatus::unsupportedTransferEncoding;
        case TransferCoding::ignoredBeforeHttp11:
            ambiguousFraming_ = true;
            break;
        case TransferCoding::absent:
            break;
    }
    return readContentLength(request) ? HeadStatus::complete : HeadStatus::malformed;
}

std::size_t RequestHeadParser::storageBytes() const noexcept {
    std::size_t bytes = heapBytes(pendingField_) + heapBytes(hostField_) +
                        heapBytes(target_.scheme) + heapBytes(target_.authority) +
                        heapBytes(target_.host) + heapBytes(target_.path) +
                        heapBytes(target_.rawPath) + heapBytes(target_.rawQuery);
    if (request_ != nullptr) {
        const TransportRequest& request = *request_;
        bytes += heapBytes(request.method) + heapBytes(request.target) + heapBytes(request.path) +
                 heapBytes(request.rawPath) + heapBytes(request.rawQuery) +
                 heapBytes(request.host) + heapBytes(request.protocol) +
                 heapBytes(request.urlScheme) + heapBytes(request.urlAuthority) +
                 request.headers.storageBytes();
    }
    return bytes;
}

void RequestHeadParser::releaseStorage() noexcept {
    if (storageBytes() <= keptStorage) {
        return;
    }
    for (std::string* text : {&pendingField_, &hostField_, &target_.scheme, &target_.authority,
                              &target_.host, &target_.path, &target_.rawPath, &target_.rawQuery}) {
        std::string().swap(*text);
    }
    if (request_ != nullptr) {
        TransportRequest& request = *request_;
        for (std::string* text :
             {&request.method, &request.target, &request.path, &request.rawPath, &request.rawQuery,
              &request.host, &request.protocol, &request.urlScheme, &request.urlAuthority}) {
            std::string().swap(*text);
        }
        request.headers.release();
    }
}

HeadRejection headRejection(const RequestHeadParser& parser, const TransportRequest& request) {
    // Versions 1.x are served, and the exact preface; a "PRI * HTTP/2.0" with header fields is
    // an ordinary request of version 2.0.
    if (request.versionMajor != 1 && !parser.isPreface()) {
        return {505, "unsupported protocol version"};
    }
    const std::size_t hosts = parser.hostFields_;
    if (request.atLeast(1, 1) && hosts == 0 && !parser.isPreface() && request.method != "CONNECT") {
        return {400, "missing required Host header"};
    }
    if (hosts == 1 && !validHostValue(parser.hostField_)) {
        return {400, "malformed Host header"};
    }
    if (parser.nameWithSpace_) {
        return {400, "invalid header name"};
    }
    return {};
}

}  // namespace depot::transport
