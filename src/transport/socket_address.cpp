/*
 * Formats an address by its family: the port is converted from network byte order, and IPv6 text
 * is bracketed so that its own colons stay apart from the port's.
 */
#include "transport/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>

namespace depot::transport {

std::string socketAddressText(const sockaddr_storage& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        return std::string(text.data()) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    // Every family but AF_INET is read as IPv6, so callers must pass one of these two.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const std::string port = std::to_string(ntohs(v6.sin6_port));
    // A mapped address keeps its IPv4 part in the last four of sixteen bytes, hence index 12.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text.data(), text.size());
        return std::string(text.data()) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    std::string host = text.data();
    if (v6.sin6_scope_id != 0) {
        std::array<char, IF_NAMESIZE> zone{};
        host += '%';
        // The lookup fails once the interface is gone; the numeric index then stands in.
        host += ::if_indextoname(v6.sin6_scope_id, zone.data()) != nullptr ? std::string(zone.data())
                                                                            : std::to_string(v6.sin6_scope_id);
    }
    return "[" + host + "]:" + port;
}

}  // namespace depot::transport
