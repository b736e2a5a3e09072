#pragma once

// Who the client is: the host part of the connection's peer text, and the client address that the
// access log shows, taken from the forwarding headers when the peer is a trusted proxy.

#include <string>
#include <string_view>
#include <vector>

namespace depot::transport {
class HeaderMap;
}

namespace depot::pipeline {

// An IP network: an address (4 or 16 bytes) and a prefix length.
struct IpNetwork {
    std::vector<unsigned char> address;
    int prefixLength = 0;
};

// When and how the forwarding headers name the client.
struct ForwardingRules {
    bool enabled = true;                          // read the headers at all
    const std::vector<std::string>& headerNames;  // tried in order, the first non-empty one wins
    const std::vector<IpNetwork>& trustedProxies;
};

// The host part of a "host:port" peer text ("[v6]:port" for IPv6), without brackets; empty when
// the text cannot be split that way.
[[nodiscard]] std::string peerHost(std::string_view remoteAddress);

// The client address of a request from `peerText` (a bare host address): the peer itself in its
// standard text form, or, when the peer is a trusted proxy, the address that the forwarding chain
// names, walked from the nearest forwarder back to the first one not trusted. Empty when the peer
// does not parse as an IP address.
[[nodiscard]] std::string clientAddress(const std::string& peerText,
                                        const transport::HeaderMap& headers,
                                        const ForwardingRules& rules);

}  // namespace depot::pipeline
