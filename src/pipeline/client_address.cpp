// Parsing peer and forwarded addresses, and walking a forwarding chain back through the trusted
// proxies.

#include "pipeline/client_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "event/socket_address.hpp"
#include "support/text.hpp"
#include "transport/header_map.hpp"

namespace depot::pipeline {
namespace {

// Holding both families in one 16-byte form lets inNetwork compare them bit by bit. `v4` is also
// set for an IPv6 text that spells a mapped IPv4 address, so both spellings match the same
// networks and print alike.
struct ParsedAddress {
    bool valid = false;
    bool v4 = false;
    std::array<unsigned char, 16> bytes{};  // IPv4 in the IPv4-mapped IPv6 form
};

// Tries IPv4 first, then IPv6. The whole text must be an address: a port, brackets or surrounding
// blanks leave `valid` false, so callers trim and split beforehand.
ParsedAddress parseAddress(const std::string& text) {
    ParsedAddress address;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.valid = true;
        address.v4 = true;
        address.bytes[10] = address.bytes[11] = 0xFF;
        // inet_pton stores the bytes in network order, so a plain copy puts the most significant
        // byte first, as the bit comparison in inNetwork needs.
        std::memcpy(address.bytes.data() + 12, &v4, 4);
        return address;
    }
    in6_addr v6{};
    // An IPv6 text with a zone suffix after "%" counts as invalid.
    if (text.find('%') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        address.valid = true;
        std::memcpy(address.bytes.data(), &v6, 16);
        static constexpr std::array<unsigned char, 12> mappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                       0, 0, 0, 0, 0xFF, 0xFF};
        address.v4 =
            std::memcmp(address.bytes.data(), mappedPrefix.data(), mappedPrefix.size()) == 0;
    }
    return address;
}

// The standard text form: dotted decimal for IPv4 (mapped ones too), else RFC 5952.
std::string formatAddress(const ParsedAddress& address) {
    if (address.v4) {
        std::array<char, INET_ADDRSTRLEN> text{};
        ::inet_ntop(AF_INET, address.bytes.data() + 12, text.data(), text.size());
        return text.data();
    }
    return event::ipv6Text(address.bytes);
}

// Compares the leading prefix bits of both addresses in the 16-byte form. A network address that
// is neither 4 nor 16 bytes long matches nothing.
bool inNetwork(const ParsedAddress& address, const IpNetwork& network) {
    std::array<unsigned char, 16> base{};
    int prefix = network.prefixLength;
    if (network.address.size() == 4) {
        if (!address.v4) {
            return false;
        }
        base[10] = base[11] = 0xFF;
        std::memcpy(base.data() + 12, network.address.data(), 4);
        // The IPv4 part starts after 96 mapped-prefix bits, so a /8 network is compared over 104
        // bits.
        prefix += 96;
    } else if (network.address.size() == 16) {
        std::memcpy(base.data(), network.address.data(), 16);
    } else {
        return false;
    }
    // Bits count from the most significant one: bit 10 lies in byte 1 under mask 0x20. The limit
    // of 128 keeps the index inside the array even when the configured prefix is too long, and a
    // 16-byte network with prefix 0 matches every address.
    for (int bit = 0; bit < prefix && bit < 128; ++bit) {
        const auto index = static_cast<std::size_t>(bit / 8);
        const int mask = 0x80 >> (bit % 8);
        if ((address.bytes[index] & mask) != (base[index] & mask)) {
            return false;
        }
    }
    return true;
}

bool isTrusted(const ParsedAddress& address, const std::vector<IpNetwork>& proxies) {
    for (const IpNetwork& network : proxies) {
        if (inNetwork(address, network)) {
            return true;
        }
    }
    return false;
}

// True for dotted decimal in its one standard spelling (no leading zeros, each part at most 255),
// which parsing and formatting would give back unchanged.
bool isStandardDottedQuad(std::string_view text) noexcept {
    int parts = 0;
    std::size_t i = 0;
    while (i < text.size() && parts < 4) {
        std::size_t digits = 0;
        int value = 0;
        // Reading stops after four digits, which is enough to see that a part is too long and
        // keeps `value` from overflowing.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        // `i - digits` is the part's first digit, so "0" passes but "01" does not.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0')) {
            return false;
        }
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    // Text left over after the fourth part, even a single dot, makes the answer false.
    return parts == 4 && i == text.size();
}

}  // namespace

std::string peerHost(std::string_view remoteAddress) {
    const std::string_view text = support::trimSpaceTabCrLf(remoteAddress);
    // The last colon is the one before the port, since an IPv6 host has colons of its own. The
    // port itself is not checked.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string_view host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        // A host of just "[" also ends here, so the size - 2 below cannot wrap around.
        if (host.back() != ']') {
            return {};
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return {};  // an IPv6 address must stand in brackets
    }
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
        return {};
    }
    return std::string(host);
}

std::string clientAddress(const std::string& peerText,
                          const transport::HeaderMap& headers,
                          const ForwardingRules& rules) {
    // Without trusted proxies no forwarding header can count, so skipping the headers here gives
    // the same answer as the full path.
    if (rules.trustedProxies.empty() && isStandardDottedQuad(peerText)) {
        return peerText;  // the common case, without a parse and format round trip
    }
    const ParsedAddress peer = parseAddress(peerText);
    if (!peer.valid) {
        return {};
    }
    // The headers are read only when the direct peer is itself a trusted proxy; for any other peer
    // they have no effect on the result.
    if (rules.enabled && isTrusted(peer, rules.trustedProxies)) {
        for (const std::string& headerName : rules.headerNames) {
            const std::string_view value = headers.get(headerName);
            if (value.empty()) {
                continue;
            }
            // Walk the chain of forwarders from the nearest one back, stopping at the first
            // address that is not a trusted proxy.
            std::string_view rest = value;
            bool usable = true;
            while (usable) {
                const std::size_t comma = rest.rfind(',');
                const bool firstItem = comma == std::string_view::npos;
                const std::string item(
                    support::trimSpaceTab(firstItem ? rest : rest.substr(comma + 1)));
                const ParsedAddress forwarded = parseAddress(item);
                // A malformed item abandons this header only: the next header name is tried, and
                // the peer's own address is the answer when none is left.
                if (!forwarded.valid) {
                    usable = false;
                    break;
                }
                // For "A, B, C" with only C trusted, the walk skips C and returns B without
                // looking at A. When every item is trusted, the leftmost one is returned. The item
                // is returned as it was written, trimmed but not reformatted.
                if (firstItem || !isTrusted(forwarded, rules.trustedProxies)) {
                    return item;
                }
                rest = rest.substr(0, comma);
            }
        }
    }
    return formatAddress(peer);
}

}  // namespace depot::pipeline
