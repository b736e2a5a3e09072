#pragma once

// Work that waits for an answer's last byte to be handed to the socket.

namespace depot::transport {

// Work left for the moment when every byte an answer has written so far has been handed to the
// socket, or the connection has failed (TransportResponse::whenSent). A connection that waits for
// a slow reader keeps it while it is parked, so it should hold little.
class SendCompletion {
public:
    SendCompletion() = default;
    SendCompletion(const SendCompletion&) = delete;
    SendCompletion& operator=(const SendCompletion&) = delete;
    virtual ~SendCompletion() = default;

    // Runs once, on the connection's loop, before the connection reads its next request.
    virtual void complete() noexcept = 0;
};

}  // namespace depot::transport
