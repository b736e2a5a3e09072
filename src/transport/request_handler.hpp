#pragma once

// The interface by which the transport hands each request to the layer above.

namespace depot::transport {

struct TransportRequest;
class TransportResponse;

// The one interface the transport calls: once per accepted request, on the connection's task. The
// handler writes the whole response before it returns and keeps no reference to either object.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual void dispatch(TransportRequest& request, TransportResponse& response) = 0;
};

}  // namespace depot::transport
