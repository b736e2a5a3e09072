#pragma once

// A connected socket with buffered reads and writes: input read ahead into a buffer, output
// gathered and written, files sent in pieces, and what the socket has not taken yet kept for
// later, so that the stream's owner can park instead of waiting for its peer.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "event/reactor.hpp"
#include "event/send_source.hpp"
#include "support/file_descriptor.hpp"

namespace depot::event {

// The buffers of a stream. Its owner lends them to the stream while it has work (from a pool of
// its own, with whatever else it needs only then) and takes them back while it waits, so that
// thousands of waiting streams cost no buffers; or it keeps them, cut down to what they hold.
struct StreamBuffers {
    static constexpr std::size_t size = 4096;

    std::vector<char> input = std::vector<char>(size);
    std::size_t inputBegin = 0;  // the first byte not yet consumed
    std::size_t inputEnd = 0;    // the end of the bytes received
    std::string output;          // the write buffer

    StreamBuffers() { output.reserve(size); }

    // Of their usual size, and so worth keeping in a pool.
    [[nodiscard]] bool whole() const noexcept {
        return input.size() == size && output.capacity() >= size;
    }
    // Empties both for the next user.
    void clear() noexcept {
        inputBegin = inputEnd = 0;
        output.clear();
    }
    // Moves the input not yet consumed to the front of the buffer.
    void compactInput() noexcept;
    // Cuts both down to what they hold, for an owner that parks holding them: the unconsumed input
    // moves to the front of storage within twice its size, the output keeps only its bytes.
    void cutDown();
    // Brings both back to their usual size after cutDown.
    void restore();
    // Gives back the storage that a long message grew the input to, once what is left of it fits
    // the usual size.
    void releaseGrown();
};

// One connected, non-blocking socket of a reactor's, owned with its IoWatch, and its buffered
// reads and writes. Reads take what has arrived, or wait on a fiber of the reactor; writes go
// out as far as the socket takes them, and what it does not take at once may be kept (bytes, a
// file's duplicate descriptor and position, a SendSource) for the owner to send once it is woken,
// so that the owner can park meanwhile. It knows nothing of what the bytes mean.
class SocketStream {
public:
    static constexpr std::size_t bufferSize = StreamBuffers::size;
    // What writes may keep in the write buffer (see Holding): a buffer's worth and half as much
    // again, which holds a small message, such as an answer's head and its short body.
    static constexpr std::size_t keptOutputLimit = bufferSize + bufferSize / 2;
    // A large file goes in pieces of this size, with the loop's other fibers served in between:
    // one call could otherwise send a whole file while every other connection of the loop waits.
    // With several large files on a loop, a quarter MiB costs less processor time per byte than 1
    // MiB pieces did, at both ends of a loopback connection (bench/, the 64m-c4 row).
    static constexpr std::int64_t sendPiece = 256 << 10;
    // Input is taken in turns, counted in bytes: after this many, the loop's other fibers run
    // before the stream's owner takes more. Whatever the shape of a peer's bytes, that bounds how
    // long it holds the loop: the slowest input to work through, decoded a byte at a time, takes
    // about a millisecond for this much at most (bench/queued_input_client measures another
    // client's wait).
    static constexpr std::size_t inputPerTurn = 64 << 10;
    // What readArrivedInput returns when no byte has arrived yet.
    static constexpr ssize_t nothingYet = -2;

    enum class ReadOutcome { data, closed, failed, wouldBlock };
    // What writes do with what the socket does not take at once.
    enum class Holding : std::uint8_t {
        none,   // they wait for the socket
        small,  // up to keptOutputLimit of it waits in the write buffer for sendPending; more
                // waits for the socket
        all,    // flushes stop at the write buffer (up to keptOutputLimit), and files and sources
                // are kept whole: sendPending sends them
    };
    // How far sendPending got: all of it, up to a socket that takes no more, or one piece of a
    // file with more to come once the loop's other fibers have had their turn.
    enum class Sent { all, blocked, piece };

    // Takes ownership of the connected, non-blocking socket `socket`. The socket is registered
    // with `reactor` the first time something waits for it.
    SocketStream(Reactor& reactor, support::FileDescriptor socket) noexcept;
    ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    [[nodiscard]] Reactor& reactor() const noexcept { return reactor_; }
    [[nodiscard]] IoWatch& watch() noexcept { return watch_; }

    // Lends the stream `buffers` until release(); every read and write needs them.
    void lend(StreamBuffers& buffers) noexcept { buffers_ = &buffers; }
    void release() noexcept { buffers_ = nullptr; }

    // A fiber of the owner starts: a turn of its own for input, and, on a bulk turn of the loop,
    // leave to send a piece of a file without waiting.
    void beginRun(bool bulkTurn) noexcept {
        mayPiece_ = bulkTurn;
        inputSinceTurn_ = 0;
    }

    // Input. The bytes received and not yet consumed.
    [[nodiscard]] std::size_t buffered() const noexcept {
        return buffers_->inputEnd - buffers_->inputBegin;
    }
    [[nodiscard]] std::string_view input() const noexcept {
        return {buffers_->input.data() + buffers_->inputBegin, buffered()};
    }
    // Consumes `count` buffered bytes, counted towards the input of this turn.
    void consume(std::size_t count) noexcept {
        buffers_->inputBegin += count;
        inputSinceTurn_ += count;
    }
    // Consumes `count` buffered bytes that do not count towards the turn.
    void skip(std::size_t count) noexcept { buffers_->inputBegin += count; }
    // Reads more bytes into the input buffer if any have arrived, without waiting.
    // `now`: the read is the system call even on a loop on io_uring (see receiveNow).
    ReadOutcome readArrived(bool now = false);
    // Reads input bytes (buffered ones first), waiting for at least one. Returns the count, 0 when
    // the peer has closed, or -1 on a read failure. First lets the loop's other fibers run when
    // inputPerTurn bytes have been consumed since they last did.
    ssize_t readInput(std::span<char> into);
    // The same, but only bytes that have arrived: nothingYet instead of waiting.
    ssize_t readArrivedInput(std::span<char> into);
    // True once inputPerTurn bytes have been consumed since the loop's other fibers last ran.
    [[nodiscard]] bool turnDue() const noexcept { return inputSinceTurn_ >= inputPerTurn; }
    // Lets every other ready fiber of the loop run, and starts the count of a new turn; false
    // when the reactor is stopping.
    [[nodiscard]] bool yieldTurn();

    // Output. Holding::none unless the owner says otherwise.
    void hold(Holding holding) noexcept { holding_ = holding; }
    // Lets writes keep `bytes` more than keptOutputLimit (see Holding) until the write buffer is
    // next empty: for output whose length the peer's own input bounds, such as a head that repeats
    // the target of its request, so that writing it never waits for the peer.
    void keepAlso(std::size_t bytes) noexcept {
        keptExtra_ = (buffers_->output.empty() ? 0 : keptExtra_) + bytes;
    }
    // Appends to the write buffer, writing to the peer whenever it fills. After the first failed
    // socket write every call does nothing and writeFailed() is true.
    void bufferOutput(std::string_view bytes);
    // Writes everything buffered to the peer now (see Holding).
    void flushOutput() { flushOutputWith({}); }
    // Writes everything buffered and then `bytes` to the peer now, without copying `bytes` into
    // the buffer first (see Holding).
    void flushOutputWith(std::string_view bytes);
    // Flushes, then sends `count` bytes of the open file `fd` from `offset`. Returns the count
    // sent, or kept to send; fewer than `count` only when the file ended early or the socket
    // failed.
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t count);
    // Flushes, then sends the pieces of `source` as far as the socket takes them now, and keeps
    // the rest for sendPending. False when the socket has failed.
    bool sendSource(std::unique_ptr<SendSource> source);
    // Sends what is kept: a file or source left to send, then the write buffer. With `wait` it
    // waits for the socket as long as it takes (and gives `all`); otherwise it stops as soon as the
    // socket takes no more, or after about one piece. A failed write ends it with writeFailed()
    // set and the rest dropped.
    Sent sendPending(bool wait);
    [[nodiscard]] bool writeFailed() const noexcept { return writeFailed_; }
    // True while written bytes wait for the socket to take them.
    [[nodiscard]] bool outputPending() const noexcept {
        return !writeFailed_ && (pending_ || (buffers_ != nullptr && !buffers_->output.empty()));
    }
    // True while a file or source is kept to send.
    [[nodiscard]] bool hasPendingSend() const noexcept { return pending_ != nullptr; }
    // Cuts what is kept of the bytes gathered in front of a kept file or source down to their
    // size, for an owner that parks.
    void shrinkPendingSend();
    // Moves the write buffer's bytes behind the kept file or source (or keeps them on their own),
    // so that the owner can take the buffers back while it waits to send them.
    void movePendingOutput();
    // Shuts down the sending side.
    void shutdownSending() noexcept;

private:
    struct PendingSend;
    enum class FileSend { done, wouldBlock, piece, fileEnded, failed };

    // Reads more bytes into the input buffer, waiting for them; what waits to be sent goes first.
    ReadOutcome readMore();
    // Hands buffered input to a reader once `outcome` has made some available.
    ssize_t takeInput(std::span<char> into, ReadOutcome outcome);
    // Lets the loop's other fibers run once inputPerTurn bytes have been consumed since the last
    // turn; false when the reactor is stopping.
    [[nodiscard]] bool takeTurnIfDue();
    // Writes `first` and then `second`, and returns the count written: all of it with `wait`,
    // which waits for the socket as long as it takes, otherwise what the socket took at once.
    std::size_t writeAll(std::string_view first, std::string_view second, bool wait);
    // Writes the write buffer and then `bytes`; what the socket does not take at once may stay in
    // the write buffer (see the definition).
    void writeOutputAnd(std::string_view bytes);
    // What writes may keep in the write buffer now (see Holding and keepAlso).
    [[nodiscard]] std::size_t keptLimit() const noexcept { return keptOutputLimit + keptExtra_; }
    // Empties the write buffer, and so ends what keepAlso allowed.
    void clearOutput() noexcept;
    bool sendBuffered(std::string& bytes, bool wait);
    // Takes the next pieces of `pending`'s source into it; false when the source has ended.
    bool takePieces(PendingSend& pending);
    // Sends `left` bytes of the file `fd` from `position` in pieces and advances both by what went
    // out. With `wait` the loop's other fibers are served between the pieces on this fiber;
    // without it, it stops when the socket takes no more (wouldBlock), and sends at most one piece,
    // only when mayPiece_ allows it, before it stops with more left (piece). A failed socket sets
    // writeFailed_.
    FileSend sendFilePieces(int fd, off_t& position, std::int64_t& left, bool wait);

    // Closing the socket's only descriptor also takes it out of the reactor's epoll set.
    support::FileDescriptor socket_;
    bool writeFailed_ = false;
    // This run of the owner may send a piece of a file without waiting: it is a bulk turn of the
    // loop, or the file is one piece; used up by the piece.
    bool mayPiece_ = false;
    Holding holding_ = Holding::none;
    // What writes may keep beyond keptOutputLimit (see keepAlso).
    std::size_t keptExtra_ = 0;
    Reactor& reactor_;
    StreamBuffers* buffers_ = nullptr;
    IoWatch watch_;
    // What the socket did not take at once of a file or source (see sendFile and sendSource).
    std::unique_ptr<PendingSend> pending_;
    // Input bytes consumed since the loop's other fibers last ran.
    std::size_t inputSinceTurn_ = 0;
};

}  // namespace depot::event
