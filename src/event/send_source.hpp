#pragma once

// What a socket stream sends piece by piece, taking each piece as the socket has room for it.

#include <cstdint>
#include <string_view>

namespace depot::event {

// The rest of what a stream sends, made piece by piece: bytes to send as they are, or a range of
// an open file. A stream whose peer reads slowly keeps the source while it waits, in place of its
// owner's fiber and stack, so a source should hold little: its plan and its position in it, and
// its own duplicate of any file it reads. The stream asks for the next piece only once the one
// before has been handed to the socket; it destroys the source after the last piece, or once the
// stream has failed.
class SendSource {
public:
    struct Piece {
        std::string_view bytes;  // valid until the next call of next()
        // The file range, when `bytes` is empty: `count` bytes of the descriptor `file` from
        // `offset`. The source keeps `file` open for as long as it lives.
        int file = -1;
        std::int64_t offset = 0;
        std::int64_t count = 0;

        // A piece with neither bytes nor a file range ends the source.
        [[nodiscard]] bool ends() const noexcept { return bytes.empty() && count <= 0; }
    };

    SendSource() = default;
    SendSource(const SendSource&) = delete;
    SendSource& operator=(const SendSource&) = delete;
    virtual ~SendSource() = default;

    // The next piece, or one that ends() after the last.
    virtual Piece next() = 0;
};

}  // namespace depot::event
