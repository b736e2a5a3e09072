#pragma once

// A body whose pieces the transport takes one at a time, as the socket has room for them.

#include <cstdint>
#include <string_view>

namespace depot::transport {

// The rest of an answer's body, made piece by piece: bytes to send as they are, or a range of an
// open file. A connection whose client reads slowly keeps the source while it waits, in place of
// the handler's fiber and stack, so a source should hold little: its plan and its position in
// it, and its own duplicate of any file it reads. The transport asks for the next piece only once
// the one before has been handed to the socket; it destroys the source after the last piece, or
// once the connection has failed.
class BodySource {
public:
    struct Piece {
        std::string_view bytes;  // valid until the next call of next()
        // The file range, when `bytes` is empty: `count` bytes of the descriptor `file` from
        // `offset`. The source keeps `file` open for as long as it lives.
        int file = -1;
        std::int64_t offset = 0;
        std::int64_t count = 0;

        // A piece with neither bytes nor a file range ends the body.
        [[nodiscard]] bool ends() const noexcept { return bytes.empty() && count <= 0; }
    };

    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    virtual ~BodySource() = default;

    // The next piece of the body, or one that ends() after the last.
    virtual Piece next() = 0;
};

}  // namespace depot::transport
