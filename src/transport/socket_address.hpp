#pragma once

#include <sys/socket.h>

#include <string>

namespace depot::transport {

// "host:port" for a socket address: dotted decimal for IPv4 (IPv4-mapped IPv6 included), otherwise
// "[address]:port" in the shortest IPv6 form, with "%zone" after the address when it has a scope.
[[nodiscard]] std::string socketAddressText(const sockaddr_storage& address);

}  // namespace depot::transport
