#pragma once

// Socket addresses as text: "host:port", and IPv6 in its canonical form.

#include <sys/socket.h>

#include <span>
#include <string>

namespace depot::event {

// "host:port" for a socket address: dotted decimal for IPv4 (IPv4-mapped IPv6 included), otherwise
// "[address]:port" in the text of ipv6Text, with "%zone" after the address when it has a scope.
[[nodiscard]] std::string socketAddressText(const sockaddr_storage& address);

// The RFC 5952 text of an IPv6 address (16 bytes in network order): groups in lower-case hex
// without leading zeros, the longest run of two or more zero groups (the first of equal runs)
// written as "::". Only an IPv4-mapped address ends in dotted decimal ("::ffff:192.0.2.1");
// the deprecated IPv4-compatible ones (::/96) are hex like any other ("::1:2", "::7f00:2").
[[nodiscard]] std::string ipv6Text(std::span<const unsigned char, 16> address);

}  // namespace depot::event
