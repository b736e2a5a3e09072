#pragma once

// What a connection holds only while it reads or answers a request, and the thread's pool of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event/socket_stream.hpp"
#include "transport/header_map.hpp"
#include "transport/request_body.hpp"
#include "transport/request_head_parser.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::transport {

// What a connection needs only while it reads or answers a request. An idle connection gives it
// back to its thread's pool, so that thousands of idle connections cost no buffers, and the few
// workspaces in use stay warm in the cache. One parked in the middle of a request keeps it, cut
// down to what it holds.
struct ConnectionWorkspace {
    // The socket stream's input and write buffers, lent to it while the connection has them.
    event::StreamBuffers buffers;
    std::string headScratch;
    HeaderMap responseHeaders;
    TransportRequest request;
    RequestHeadParser parser;
    RequestBody body;
    // The response of the request being answered, made anew for each request, and the storage of
    // its body buffer.
    std::optional<TransportResponse> response;
    std::vector<char> bodyBuffer = std::vector<char>(TransportResponse::bodyBufferSize);

    ConnectionWorkspace();

    // One from the calling thread's pool, or a new one.
    [[nodiscard]] static std::unique_ptr<ConnectionWorkspace> take();
    // Back to the calling thread's pool, emptied, when it is of its usual size and the pool has
    // room; freed otherwise. Allocates nothing.
    static void giveBack(std::unique_ptr<ConnectionWorkspace> work) noexcept;

    // Cuts it down to what a connection parked in the middle of a request keeps: the bytes
    // received and not yet consumed, the request's progress, and of a response that is being
    // finished its body bytes and handler fields. The storage for writing goes.
    void cutDown();
    // Brings it back to its usual sizes after cutDown.
    void restore();
    // Gives back what a long head, or a long answer to it, grew (ordinary sizes stay), once the
    // request is done with.
    void releaseGrownStorage();
};

}  // namespace depot::transport
