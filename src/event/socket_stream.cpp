// The stream's reads into its input buffer, its buffered and sendfile writes, and what it keeps of
// them when the socket takes no more.

#include "event/socket_stream.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "event/operations.hpp"

namespace depot::event {
namespace {

// Cut-down buffers keep the bytes received in storage of at least this size, and otherwise of the
// power of two at or above their count: within twice what they take, and grown by doubling as
// they trickle in, so that a message that comes a byte at a time is copied a bounded number of
// times in all.
constexpr std::size_t smallestKeptInput = 16;

}  // namespace

// What is left to send of a file or source that the socket did not take at once, sent by
// sendPending: the bytes written before it, then `left` bytes of the file `file` from `offset`,
// then the pieces of the source, then the bytes written after it that a stream without buffers
// keeps here (those of one with buffers are in its write buffer). `file` is `descriptor`, the
// stream's own duplicate of the caller's, or a file of the source's.
struct SocketStream::PendingSend {
    support::FileDescriptor descriptor;
    int file = -1;
    off_t offset = 0;
    std::int64_t left = 0;
    std::unique_ptr<SendSource> source;
    std::string before;
    std::string after;
};

void StreamBuffers::compactInput() noexcept {
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(inputBegin),
              input.begin() + static_cast<std::ptrdiff_t>(inputEnd), input.begin());
    inputEnd -= inputBegin;
    inputBegin = 0;
}

void StreamBuffers::cutDown() {
    compactInput();
    const std::size_t kept = std::max(std::bit_ceil(inputEnd), smallestKeptInput);
    if (input.size() > kept) {
        input.resize(kept);
        input.shrink_to_fit();
    }
    output.shrink_to_fit();
}

void StreamBuffers::restore() {
    if (input.size() < size) {
        input.resize(size);
    }
    output.reserve(size);
}

void StreamBuffers::releaseGrown() {
    if (input.size() > size && inputEnd - inputBegin <= size) {
        std::vector<char> smaller(size);
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(inputBegin),
                  input.begin() + static_cast<std::ptrdiff_t>(inputEnd), smaller.begin());
        inputEnd -= inputBegin;
        inputBegin = 0;
        input.swap(smaller);
    }
}

SocketStream::SocketStream(Reactor& reactor, support::FileDescriptor socket) noexcept
    : socket_(std::move(socket)), reactor_(reactor) {
    watch_.fd = socket_.get();
}

SocketStream::~SocketStream() = default;

SocketStream::ReadOutcome SocketStream::readMore() {
    while (true) {
        const ReadOutcome outcome = readArrived();
        if (outcome != ReadOutcome::wouldBlock) {
            return outcome;
        }
        // What waits to be sent goes first: the peer may wait for it before it sends more.
        if (outputPending()) {
            (void)sendPending(true);
        }
        if (!reactor_.waitReadable(watch_)) {
            return ReadOutcome::failed;
        }
        inputSinceTurn_ = 0;  // the loop has had its turn meanwhile
    }
}

SocketStream::ReadOutcome SocketStream::readArrived(bool now) {
    if (!watch_.readable && !watch_.hangup) {
        return ReadOutcome::wouldBlock;
    }
    StreamBuffers& buffers = *buffers_;
    if (buffers.inputBegin == buffers.inputEnd) {
        buffers.inputBegin = buffers.inputEnd = 0;
    }
    if (buffers.inputEnd == buffers.input.size()) {
        if (buffers.inputBegin > 0) {
            buffers.compactInput();
        } else {
            // Only a message longer than the buffer gets here; its reader's limits bound it.
            buffers.input.resize(buffers.input.size() * 2);
        }
    }
    while (true) {
        const std::size_t space = buffers.input.size() - buffers.inputEnd;
        // A read that finds the socket dry clears watch_.readable: the loop sets it again when
        // more comes.
        const std::span into(buffers.input.data() + buffers.inputEnd, space);
        const ssize_t n = now ? receiveNow(watch_, into) : receive(watch_, into);
        if (n > 0) {
            buffers.inputEnd += static_cast<std::size_t>(n);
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
        return ReadOutcome::wouldBlock;
    }
}

ssize_t SocketStream::readInput(std::span<char> into) {
    if (!takeTurnIfDue()) {
        return -1;
    }
    return takeInput(into, buffered() == 0 ? readMore() : ReadOutcome::data);
}

ssize_t SocketStream::readArrivedInput(std::span<char> into) {
    if (!takeTurnIfDue()) {
        return -1;
    }
    return takeInput(into, buffered() == 0 ? readArrived() : ReadOutcome::data);
}

// Input that a reader takes, a message's body for one, is read in pieces with the loop's other
// fibers served in between: one whose bytes are all there, however long, would otherwise be taken
// in one go while every other fiber of the loop waits. Only its reader knows where its input goes
// on, so the turn is a yield: the owner has work, and keeps its fiber for it.
bool SocketStream::takeTurnIfDue() {
    if (inputSinceTurn_ < inputPerTurn) {
        return true;
    }
    return yieldTurn();
}

bool SocketStream::yieldTurn() {
    inputSinceTurn_ = 0;
    return reactor_.yield();
}

ssize_t SocketStream::takeInput(std::span<char> into, ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::data:
            break;
        case ReadOutcome::closed:
            return 0;
        case ReadOutcome::failed:
            return -1;
        case ReadOutcome::wouldBlock:
            return nothingYet;
    }
    const std::size_t n = std::min(into.size(), buffered());
    std::memcpy(into.data(), buffers_->input.data() + buffers_->inputBegin, n);
    consume(n);
    return static_cast<ssize_t>(n);
}

std::size_t SocketStream::writeAll(std::string_view first, std::string_view second, bool wait) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                               iovec{const_cast<char*>(second.data()), second.size()}};
    std::size_t index = parts[0].iov_len == 0 ? 1 : 0;
    std::size_t written = 0;
    while (!writeFailed_ && index < parts.size()) {
        msghdr message{};
        message.msg_iov = &parts[index];
        message.msg_iovlen = parts.size() - index;
        // MSG_NOSIGNAL: a peer that has gone fails the write with EPIPE instead of raising SIGPIPE.
        const ssize_t n = sendMessage(watch_, message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN && !wait) {
                return written;
            }
            if (errno == EINTR || (errno == EAGAIN && reactor_.waitWritable(watch_))) {
                continue;
            }
            writeFailed_ = true;
            return written;
        }
        written += static_cast<std::size_t>(n);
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
    return written;
}

// While the owner holds output (Holding::small or all), what the socket does not take at once
// stays in the write buffer for sendPending, parked, as long as it is no more than keptOutputLimit:
// a peer that sends many small requests and does not read the answers then holds no fiber. More
// than that waits for the socket here, as everything does without holding (before a close, say).
void SocketStream::writeOutputAnd(std::string_view bytes) {
    std::string& output = buffers_->output;
    const std::size_t total = output.size() + bytes.size();
    const bool mayKeep = holding_ != Holding::none && total <= keptLimit();
    const std::size_t written = writeAll(output, bytes, !mayKeep);
    if (writeFailed_ || written == total) {
        clearOutput();
    } else if (written < output.size()) {
        output.erase(0, written);
        output += bytes;
    } else {
        output.assign(bytes.substr(written - output.size()));
    }
}

void SocketStream::bufferOutput(std::string_view bytes) {
    if (writeFailed_) {
        return;
    }
    if (buffers_->output.size() + bytes.size() <= bufferSize) {
        buffers_->output += bytes;
        return;
    }
    if (pending_) {
        (void)sendPending(true);
    }
    writeOutputAnd(bytes);
}

// With Holding::all, or behind a file that is still being sent, what is flushed waits in the write
// buffer for sendPending; the bytes of a last write are expected to be few, so that holds a little
// more than the buffer at most.
void SocketStream::flushOutputWith(std::string_view bytes) {
    std::string& output = buffers_->output;
    if (writeFailed_) {
        clearOutput();
        return;
    }
    if ((holding_ == Holding::all || pending_) && output.size() + bytes.size() <= keptLimit()) {
        output += bytes;
        return;
    }
    if (pending_) {
        (void)sendPending(true);
    }
    // The write buffer and the bytes go out in one call.
    if (!(output.empty() && bytes.empty())) {
        writeOutputAnd(bytes);
    }
}

SocketStream::Sent SocketStream::sendPending(bool wait) {
    std::string& output = buffers_->output;
    // Gathered bytes count like a file's pieces: without `wait`, a turn sends about one piece.
    std::size_t gathered = 0;
    while (pending_ && !writeFailed_) {
        PendingSend& pending = *pending_;
        if (!wait && gathered >= static_cast<std::size_t>(sendPiece)) {
            return Sent::piece;
        }
        gathered += pending.before.size();
        if (!sendBuffered(pending.before, wait)) {
            return Sent::blocked;
        }
        switch (sendFilePieces(pending.file, pending.offset, pending.left, wait)) {
            case FileSend::wouldBlock:
                return Sent::blocked;
            case FileSend::piece:
                return Sent::piece;
            case FileSend::done:
                break;
            case FileSend::fileEnded:  // the file falls short of its length: the stream fails
            case FileSend::failed:
                writeFailed_ = true;
                continue;
        }
        if (pending.source && takePieces(pending)) {
            continue;
        }
        output.insert(0, pending.after);  // what was written after it goes next
        pending_.reset();
    }
    if (writeFailed_) {
        pending_.reset();
        clearOutput();
        return Sent::all;
    }
    if (!sendBuffered(output, wait)) {
        return Sent::blocked;
    }
    keptExtra_ = 0;
    return Sent::all;
}

void SocketStream::clearOutput() noexcept {
    buffers_->output.clear();
    keptExtra_ = 0;
}

// Byte pieces and small file ranges are gathered in `before` up to the size of the write buffer
// (the ranges read into it), so that a source of many small pieces leaves in few writes; a larger
// range becomes the file to send next. A file that ends early fails the stream.
bool SocketStream::takePieces(PendingSend& pending) {
    while (pending.left == 0 && pending.before.size() < bufferSize) {
        const SendSource::Piece piece = pending.source->next();
        if (piece.ends()) {
            pending.source.reset();
            break;
        }
        if (!piece.bytes.empty()) {
            pending.before += piece.bytes;
            continue;
        }
        if (piece.count > static_cast<std::int64_t>(bufferSize - pending.before.size())) {
            pending.file = piece.file;
            pending.offset = piece.offset;
            pending.left = piece.count;
            break;
        }
        const std::size_t at = pending.before.size();
        pending.before.resize(at + static_cast<std::size_t>(piece.count));
        std::size_t got = 0;
        while (at + got < pending.before.size()) {
            const ssize_t n = readFile(
                piece.file,
                std::span(pending.before.data() + at + got, pending.before.size() - at - got),
                static_cast<off_t>(piece.offset) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                writeFailed_ = true;
                return true;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    return !pending.before.empty() || pending.left > 0;
}

// Sends `bytes` and empties it; without `wait`, false when the socket takes no more, with what
// it did not take left in `bytes`. A failed write empties it too.
bool SocketStream::sendBuffered(std::string& bytes, bool wait) {
    if (wait) {
        if (!bytes.empty()) {
            (void)writeAll(bytes, {}, true);
        }
        bytes.clear();
        return true;
    }
    while (!bytes.empty() && !writeFailed_) {
        iovec part{bytes.data(), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = sendMessage(watch_, message, MSG_NOSIGNAL);
        if (n > 0) {
            bytes.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            return false;
        } else if (n < 0 && errno != EINTR) {
            writeFailed_ = true;
        }
    }
    bytes.clear();
    return true;
}

// What the socket does not take at once, and all but the first piece of a large file, is left to
// a duplicate of the file's descriptor, which sendPending sends once the owner is woken again:
// so a peer that reads slowly keeps the owner parked rather than on a fiber, and one that reads
// fast takes a turn of the loop between pieces without one. The caller closes its own descriptor
// as usual. With Holding::all the file is left to sendPending whole, behind what was written
// before it.
std::int64_t SocketStream::sendFile(int fd, std::int64_t offset, std::int64_t count) {
    std::string& output = buffers_->output;
    if (pending_) {
        (void)sendPending(true);  // an earlier file goes first, whole
    }
    off_t position = offset;
    std::int64_t left = count;
    // A file of one piece goes out at once, as a small write does; a larger one on bulk turns.
    mayPiece_ = mayPiece_ || count <= sendPiece;
    // What was written before the file goes first; both go as far as the socket takes them now.
    const auto sentAll = [&] {
        const FileSend sent = sendFilePieces(fd, position, left, false);
        return sent != FileSend::wouldBlock && sent != FileSend::piece;
    };
    const bool rest =
        !writeFailed_ && (holding_ == Holding::all || !sendBuffered(output, false) || !sentAll());
    if (rest) {
        if (support::FileDescriptor copy{::fcntl(fd, F_DUPFD_CLOEXEC, 0)}) {
            pending_ = std::make_unique<PendingSend>();
            pending_->file = copy.get();
            pending_->descriptor = std::move(copy);
            pending_->offset = position;
            pending_->left = left;
            pending_->before.assign(output);
            output.clear();
            return count;
        }
        (void)sendBuffered(output, true);
        (void)sendFilePieces(fd, position, left, true);
    }
    return count - left;
}

// The source's pieces go as far as the socket takes them now, behind what was written before
// them, and the rest is left to sendPending (all of it with Holding::all).
bool SocketStream::sendSource(std::unique_ptr<SendSource> source) {
    if (pending_) {
        (void)sendPending(true);  // an earlier file goes first, whole
    }
    if (writeFailed_) {
        return false;
    }
    pending_ = std::make_unique<PendingSend>();
    pending_->source = std::move(source);
    pending_->before.assign(buffers_->output);
    buffers_->output.clear();
    if (holding_ != Holding::all) {
        (void)sendPending(false);
    }
    return !writeFailed_;
}

SocketStream::FileSend SocketStream::sendFilePieces(int fd,
                                                    off_t& position,
                                                    std::int64_t& left,
                                                    bool wait) {
    while (!writeFailed_ && left > 0) {
        if (!wait && !mayPiece_) {
            return FileSend::piece;
        }
        const ssize_t n = ::sendfile(watch_.fd, fd, &position,
                                     static_cast<std::size_t>(std::min(left, sendPiece)));
        if (n > 0) {
            left -= n;
            if (!wait) {
                mayPiece_ = false;
            }
            if (left > 0 && !wait) {
                return FileSend::piece;
            }
            if (left > 0 && !reactor_.yieldForBulk()) {
                writeFailed_ = true;
            }
            continue;
        }
        if (n == 0) {
            return FileSend::fileEnded;  // the file is shorter than it was
        }
        if (errno == EAGAIN && !wait) {
            return FileSend::wouldBlock;
        }
        if (errno == EINTR || (errno == EAGAIN && reactor_.waitWritable(watch_))) {
            continue;
        }
        writeFailed_ = true;
    }
    return writeFailed_ ? FileSend::failed : FileSend::done;
}

void SocketStream::shrinkPendingSend() {
    if (pending_) {
        pending_->before.shrink_to_fit();
    }
}

void SocketStream::movePendingOutput() {
    if (!pending_) {
        pending_ = std::make_unique<PendingSend>();
    }
    pending_->after += buffers_->output;
    buffers_->output.clear();
}

void SocketStream::shutdownSending() noexcept {
    ::shutdown(watch_.fd, SHUT_WR);
}

}  // namespace depot::event
