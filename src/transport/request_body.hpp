#pragma once

// A request's body, declared or chunked, read from its connection on demand.

#include <sys/types.h>

#include <cstdint>
#include <span>

namespace depot::transport {

class ConnectionIo;

// The body reader of one request: yields exactly the declared or chunked body (RFC 9112 6-7),
// de-chunked, and then reports the end. It reads from the connection on demand, so bytes of a body
// that nobody reads stay on the wire until the response decides what to do with them.
class RequestBody {
public:
    // Most bytes read and thrown away on behalf of a handler that left its body unread.
    static constexpr std::int64_t maxDiscard = 262144;

    enum class Discard { ended, limitReached, failed };

    // `contentLength` -1 means chunked. `closing` is the request's closeRequested.
    void reset(ConnectionIo* io, std::int64_t contentLength, bool closing) noexcept;

    // Reads body bytes; returns the count, 0 at the end of the body, -1 on a read failure, a peer
    // that closed early, a malformed chunked body, or a read after close.
    ssize_t read(std::span<char> into);

    // Reads and drops up to `limit` bytes.
    Discard discard(std::int64_t limit);

    // Closes the body as a connection that wants to carry another request must: a body that was
    // not read to its end is thrown away up to maxDiscard bytes (nothing is read for a declared
    // length on a connection that closes anyway). Past that limit the body counts as closed early.
    // Returns false when reading failed.
    bool close();

    // Marks a body whose first read must answer "100 Continue" while that is still allowed.
    void expectContinue() noexcept {
        expectContinue_ = true;
        continueAllowed_ = true;
    }
    [[nodiscard]] bool expectsContinue() const noexcept { return expectContinue_; }
    // A response write or an informational 100 ends the allowance.
    void disallowContinue() noexcept { continueAllowed_ = false; }

    [[nodiscard]] bool sawEnd() const noexcept { return sawEnd_; }
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] bool closedEarly() const noexcept { return closedEarly_; }
    [[nodiscard]] bool chunked() const noexcept { return chunked_; }
    // Bytes of a declared-length body not yet read; -1 for a chunked body.
    [[nodiscard]] std::int64_t unreadLength() const noexcept { return chunked_ ? -1 : remaining_; }

private:
    ssize_t readChunked(std::span<char> into);
    ssize_t readDeclared(std::span<char> into);
    bool readLine(char* line, std::size_t capacity, std::size_t& length);
    bool readChunkSize();
    bool skipTrailers();

    ConnectionIo* io_ = nullptr;
    std::int64_t remaining_ = 0;  // declared bytes left, or bytes left in the current chunk
    bool chunked_ = false;
    bool closing_ = false;
    bool sawEnd_ = true;
    bool failed_ = false;
    bool closed_ = false;
    bool closedEarly_ = false;
    bool expectContinue_ = false;
    bool continueAllowed_ = false;
    bool chunkOpen_ = false;    // inside a chunk's data
    bool crlfPending_ = false;  // a chunk's data is read, the CR LF after it not yet
};

}  // namespace depot::transport
