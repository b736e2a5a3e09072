#pragma once

// Parsing a request head (request line and header fields) from the connection's bytes as they
// arrive.

#include <cstddef>
#include <string>
#include <string_view>

#include "transport/request_target.hpp"
#include "transport/transport_request.hpp"

namespace depot::transport {

enum class HeadStatus {
    incomplete,                   // more bytes are needed
    complete,                     // the head is read; `consumed` bytes belong to it
    malformed,                    // answered with the plain 400
    tooLarge,                     // the head budget ran out first: 431
    unsupportedTransferEncoding,  // 501
};

struct HeadParse {
    HeadStatus status = HeadStatus::incomplete;
    std::size_t consumed = 0;
};

// The answer for a head that parsed but may not be served.
struct HeadRejection {
    int status = 0;  // 0 when the request is acceptable
    std::string_view message;
};

// Reads one request head (request line and header block, RFC 9112 2-5) incrementally. Call
// begin() for each request, then parse() with every byte of the head received so far, starting at
// its first byte; each call resumes where the previous one stopped, so a head that trickles in is
// scanned once. A line ends at LF, with a CR in front of it dropped.
class RequestHeadParser {
public:
    // Most bytes that the request line and header block together may take: a mebibyte of head,
    // and one 4,096-byte read of slack beyond it, so that a head just within the mebibyte is not
    // refused for what the read that completed it brought along.
    static constexpr std::size_t headAllowance = 1048576;
    static constexpr std::size_t readSlack = 4096;
    static constexpr std::size_t headLimit = headAllowance + readSlack;

    // Heap storage that the parser and its request keep from one request to the next, for reuse;
    // a long head can grow it far beyond, and releaseStorage() then gives it back.
    static constexpr std::size_t keptStorage = 16384;

    // Starts a new head that fills `request`, which is cleared.
    void begin(TransportRequest& request) noexcept;

    // `peerClosed`: no byte will follow `bytes`.
    [[nodiscard]] HeadParse parse(std::string_view bytes, bool peerClosed);

    // True when the head framed its body ambiguously (Transfer-Encoding together with
    // Content-Length, or Transfer-Encoding on an HTTP/1.0 request): the connection must close after
    // the response.
    [[nodiscard]] bool ambiguousFraming() const noexcept { return ambiguousFraming_; }

    // True for the request that opens the HTTP/2 connection preface: exactly method "PRI", target
    // "*", version "HTTP/2.0" and no header field lines at all.
    [[nodiscard]] bool isPreface() const noexcept { return preface_; }

    // Called when the request has ended. When the parser, its request and the request's header
    // map hold more than keptStorage heap bytes together, all that storage is freed (and the
    // request's fields are emptied); within that size it is kept for the next request. The request
    // is not read again before the next begin().
    void releaseStorage() noexcept;
    // Heap bytes that the parser, its request and the request's header map hold.
    [[nodiscard]] std::size_t storageBytes() const noexcept;

private:
    [[nodiscard]] bool parseRequestLine(std::string_view line);
    [[nodiscard]] bool addFieldLine(std::string_view line);
    // Adds the field line that waited for a possible folding, if any; `head` is the head as parse()
    // received it.
    [[nodiscard]] bool addPendingField(std::string_view head);
    [[nodiscard]] HeadStatus finishHead();
    [[nodiscard]] HeadStatus decideFraming(TransportRequest& request);

    TransportRequest* request_ = nullptr;
    RequestTarget target_;
    std::size_t lineStart_ = 0;
    std::size_t scanFrom_ = 0;
    bool requestLineDone_ = false;
    // The last field line, waiting for a possible folding: its place in the head, whose first byte
    // every parse() call starts with, or once folded the joined text in pendingField_.
    bool fieldPending_ = false;
    bool pendingFolded_ = false;
    std::size_t pendingStart_ = 0;
    std::size_t pendingLength_ = 0;
    std::string pendingField_;
    // The Host fields are counted and the first one's value kept here rather than in the map:
    // the checks after the head read them, and handlers see the request's host instead.
    std::size_t hostFields_ = 0;
    std::string hostField_;
    bool nameWithSpace_ = false;
    bool ambiguousFraming_ = false;
    bool preface_ = false;

    friend HeadRejection headRejection(const RequestHeadParser& parser,
                                       const TransportRequest& request);
};

// The checks made once the head has been read, in order: the version (505), the Host field for
// HTTP/1.1 and later (400 "missing required Host header", "malformed Host header"), and field
// names holding a space (400 "invalid header name"). The first that fails gives the rejection;
// status 0 when all pass. The Host field is never in the request's map: the parser keeps it apart.
[[nodiscard]] HeadRejection headRejection(const RequestHeadParser& parser,
                                          const TransportRequest& request);

}  // namespace depot::transport
