// What a connection that never parks does with a body source and a send completion.

#include "transport/connection_io.hpp"

namespace depot::transport {

bool ConnectionIo::sendSource(std::unique_ptr<BodySource> source) {
    flushOutput();
    for (BodySource::Piece piece = source->next(); !piece.ends(); piece = source->next()) {
        if (writeFailed()) {
            return false;
        }
        if (!piece.bytes.empty()) {
            bufferOutput(piece.bytes);
        } else if (sendFile(piece.file, piece.offset, piece.count) != piece.count) {
            return false;
        }
    }
    return !writeFailed();
}

void ConnectionIo::whenSent(std::unique_ptr<SendCompletion> completion) noexcept {
    completion->complete();
}

}  // namespace depot::transport
