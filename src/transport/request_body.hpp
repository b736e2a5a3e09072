#pragma once

// A request's body, declared or chunked, read from its connection on demand.

#include <sys/types.h>

#include <cstdint>
#include <optional>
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
    // How far a chunked body's framing (its size lines with their extensions, the line ends after
    // its data, its trailer section) may run ahead of its data: in any stretch of the body, the
    // framing may take at most this many bytes more than the data. It is the head's limit, the
    // most bytes of lines without content that a request may make the connection read; data that
    // comes in chunks at least as long as their framing never meets it, however long the body.
    static constexpr std::int64_t framingAllowance = 1048576 + 4096;

    // Whether reading may wait for input, or takes only what has arrived (see discard and close).
    enum class Arrival { wait, arrivedOnly };
    enum class Discard { ended, limitReached, failed, waiting };

    // `contentLength` -1 means chunked. `closing` is the request's closeRequested.
    void reset(ConnectionIo* io, std::int64_t contentLength, bool closing) noexcept;

    // Reads body bytes, waiting for them; returns the count, 0 at the end of the body, -1 on a
    // read failure, a peer that closed early, a malformed chunked body, framing past its allowance
    // (framingOverrun()), or a read after close.
    ssize_t read(std::span<char> into);

    // Reads and drops up to `limit` bytes. With Arrival::arrivedOnly it reads only what has
    // arrived and returns `waiting` when it needs more; the next call goes on with the same
    // discard, `limit` counting from where it began. A body whose framing overran its allowance
    // counts as past the limit.
    Discard discard(std::int64_t limit, Arrival arrival = Arrival::wait);

    // Closes the body as a connection that wants to carry another request must: a body that was
    // not read to its end is thrown away up to maxDiscard bytes (nothing is read for a declared
    // length on a connection that closes anyway). Past that limit, or past the framing's
    // allowance, the body counts as closed early. Returns false when reading failed.
    bool close();
    // close(), reading only what has arrived: nullopt, with the body still open, when it must wait
    // for more; call again once more has arrived.
    [[nodiscard]] std::optional<bool> close(Arrival arrival);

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
    // The chunked framing ran past framingAllowance; the body reads as failed from then on.
    [[nodiscard]] bool framingOverrun() const noexcept { return framingOverrun_; }
    // Bytes of a declared-length body not yet read; -1 for a chunked body.
    [[nodiscard]] std::int64_t unreadLength() const noexcept { return chunked_ ? -1 : remaining_; }

private:
    // Where the chunked decoder stands between two bytes of the framing (RFC 9112 7.1), so that
    // a read can stop at any byte that has not arrived and the next one go on from there.
    enum class Framing : std::uint8_t {
        sizeLine,    // a chunk-size line, with its extensions
        sizeLineLf,  // its CR has come
        data,        // chunk data; remaining_ bytes of it are left
        dataCr,      // the CR LF after the data
        dataLf,
        trailerLine,  // a trailer field line, or the empty line that ends the body
        trailerLineLf,
    };

    ssize_t input(std::span<char> into);
    ssize_t readChunked(std::span<char> into);
    ssize_t readDeclared(std::span<char> into);
    ssize_t readData(std::span<char> into);
    [[nodiscard]] bool takeFramingByte(char c);
    void takeSizeLineByte(char c);
    void takeTrailerLineByte(char c);
    [[nodiscard]] bool endSizeLine();
    [[nodiscard]] bool endTrailerLine();
    void startLine(Framing line) noexcept;

    ConnectionIo* io_ = nullptr;
    std::int64_t remaining_ = 0;  // declared bytes left, or the chunk's size and then what is left
    bool chunked_ = false;
    bool closing_ = false;
    bool sawEnd_ = true;
    bool failed_ = false;
    bool closed_ = false;
    bool closedEarly_ = false;
    bool expectContinue_ = false;
    bool continueAllowed_ = false;
    bool waitForInput_ = true;     // how input() reads, set for the length of a discard
    bool discardWaiting_ = false;  // a discard stopped for input and goes on with the next call
    std::int64_t discarded_ = 0;   // bytes that the current discard has dropped

    // The chunked framing. A framing line is checked byte by byte as it comes; a fault in its text
    // is reported once its line has ended, as if the line had been read whole first.
    Framing framing_ = Framing::sizeLine;
    // Framing bytes that may still come before more data must: each framing byte takes one, each
    // data byte gives one back, up to framingAllowance.
    std::int64_t framingLeft_ = framingAllowance;
    bool framingOverrun_ = false;
    std::size_t lineLength_ = 0;  // bytes of the current line before its CR
    bool lineInvalid_ = false;
    bool afterSeparator_ = false;  // a size line's ";" or a trailer line's ":" has come
    bool sizeBlank_ = false;       // a blank has followed the size's digits
    bool sizeDigits_ = false;      // the size has a digit
};

}  // namespace depot::transport
