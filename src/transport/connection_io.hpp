#pragma once

// The side of a connection that responses and request bodies use.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transport/body_source.hpp"
#include "transport/header_map.hpp"
#include "transport/send_completion.hpp"

namespace depot::transport {

// What a response and a request body need of their connection: the buffered output side and raw
// reads of the input side. Implemented by the socket connection; tests may supply their own.
class ConnectionIo {
public:
    virtual ~ConnectionIo() = default;

    // Appends to the connection's write buffer, writing to the peer whenever it fills. After the
    // first failed socket write every call does nothing and writeFailed() is true.
    virtual void bufferOutput(std::string_view bytes) = 0;
    // Appends a response head as bufferOutput does. A connection that parks keeps whatever of it
    // the socket does not take, however long: a head is bounded by its request's length (a
    // redirect repeats the query), so a client that does not read holds no fiber with a long one.
    virtual void bufferHead(std::string_view head) { bufferOutput(head); }
    // Writes everything buffered to the peer now.
    virtual void flushOutput() = 0;
    // Writes everything buffered and then `bytes` to the peer now, without copying `bytes` into
    // the buffer first.
    virtual void flushOutputWith(std::string_view bytes) = 0;
    // Flushes, then sends `count` bytes of the open file `fd` from `offset` to the peer. Returns
    // the count sent; fewer than `count` only when the file ended early or the socket failed.
    virtual std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t count) = 0;
    // Flushes, then sends every piece of `source` in order, as bufferOutput and sendFile would.
    // Returns false when the body fell short: a file ended early or the socket failed. This one
    // sends it all before it returns; a connection that parks keeps what the socket does not take
    // at once, with the source, and sends it while finishing.
    virtual bool sendSource(std::unique_ptr<BodySource> source);
    // Runs `completion` once every byte flushed so far has been handed to the socket, or a write
    // has failed: at once when nothing waits (always, for a connection that does not park).
    virtual void whenSent(std::unique_ptr<SendCompletion> completion) noexcept;
    [[nodiscard]] virtual bool writeFailed() const noexcept = 0;
    // True while flushed bytes wait for the socket to take them, which only a connection that
    // parks instead of waiting for its peer lets happen (then only while a response is finished,
    // or behind a file that is still being sent).
    [[nodiscard]] virtual bool outputPending() const noexcept { return false; }
    // Scratch space for composing a response head, reused from request to request.
    [[nodiscard]] virtual std::string& headScratch() noexcept = 0;
    // Storage for the handler header map of the current response, reused from request to request.
    [[nodiscard]] virtual HeaderMap& responseHeaderStorage() noexcept = 0;
    // Size of the response's body buffer.
    static constexpr std::size_t bodyBufferSize = 2048;
    // Storage for the body buffer of the current response: bodyBufferSize bytes, reused from
    // request to request. What the response has put in it stays there until it takes it out,
    // though the storage itself may move between calls.
    [[nodiscard]] virtual char* bodyBufferStorage() = 0;

    // Reads input bytes (buffered ones first), waiting for at least one. Returns the count, 0 when
    // the peer has closed, or -1 on a read failure.
    virtual ssize_t readInput(std::span<char> into) = 0;

    // What readArrivedInput returns when no byte has arrived yet.
    static constexpr ssize_t wouldBlock = -2;
    // Reads input bytes as readInput does, but only those that have arrived: wouldBlock instead
    // of waiting. A connection that parks while it waits for its peer reads this way.
    virtual ssize_t readArrivedInput(std::span<char> into) { return readInput(into); }
};

}  // namespace depot::transport
