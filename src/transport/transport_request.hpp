#pragma once

// One request head as the transport hands it to the request handler.

#include <cstdint>
#include <string>

#include "transport/header_map.hpp"

namespace depot::transport {

class RequestBody;

// One parsed request head, handed to the request handler for one dispatch. The connection reuses
// the object (and the storage of its strings) for its next request.
struct TransportRequest {
    std::string method;  // as received; case-sensitive, never empty
    std::string target;  // the request target exactly as received
    std::string path;    // percent-decoded path; "*" for the asterisk form
    std::string
        rawPath;  // the path as received, only when it differs from path's standard encoding
    std::string rawQuery;  // everything after the first "?", as received
    std::string host;      // authority of an absolute-form target, else the Host field, else empty
    std::string protocol;  // the version token as received, such as "HTTP/1.1"
    int versionMajor = 1;
    int versionMinor = 1;
    HeaderMap headers;               // canonical names; Host and acted-on framing fields removed
    std::int64_t contentLength = 0;  // declared body length; 0 without a body; -1 when unknown
    bool closeRequested = false;
    std::string remoteAddress;  // the peer as "host:port" ("[v6]:port" for IPv6 peers)

    // Scheme and authority of an absolute-form target (empty for the origin form). The authority
    // is as received but without userinfo, which is never repeated to anyone.
    std::string urlScheme;
    std::string urlAuthority;

    RequestBody* body = nullptr;  // the body reader; owned by the connection

    [[nodiscard]] bool atLeast(int major, int minor) const noexcept {
        return versionMajor > major || (versionMajor == major && versionMinor >= minor);
    }
};

}  // namespace depot::transport
