// Socket addresses as text, with the canonical IPv6 text of RFC 5952.

#include "event/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

#include "support/text.hpp"

namespace depot::event {
namespace {

// The longest run of two or more zero groups, as [start, start + length); length 0 when none.
struct ZeroRun {
    std::size_t start = 0;
    std::size_t length = 0;
};

// Each pass counts the zeros that begin at group i. For 2001:db8:0:0:1:0:0:1 the first run gives
// {2, 2}, and the equal one at group 5 does not replace it.
ZeroRun longestZeroRun(const std::array<std::uint16_t, 8>& groups) noexcept {
    ZeroRun best;
    for (std::size_t i = 0; i < groups.size();) {
        std::size_t end = i;
        while (end < groups.size() && groups[end] == 0) {
            ++end;
        }
        // A lone zero group is not a run, and the strict comparison keeps the first of equal runs.
        if (end - i >= 2 && end - i > best.length) {
            best = {i, end - i};
        }
        // On a nonzero group `end` equals `i`, so the index must step by one or the loop would
        // never finish.
        i = end == i ? i + 1 : end;
    }
    return best;
}

// Goes from the top four bits down and skips zeros until a digit is written; the last digit is
// written regardless, so 0x0db8 gives "db8" and 0 gives "0".
void appendHexGroup(std::string& out, std::uint16_t group) {
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 0xFU;
        if (digit != 0 || !leading || shift == 0) {
            out.push_back(support::lowerHexDigits[digit]);
            leading = false;
        }
    }
}

// Written here rather than by the C library, which formats it through printf: a peer's text is
// made for every connection.
std::string dottedQuad(std::span<const unsigned char, 4> address) {
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0) {
            text.push_back('.');
        }
        support::appendDecimal(text, address[i]);
    }
    return text;
}

// `port` is in host byte order, so callers convert it with ntohs first.
std::string withPort(std::string host, std::uint16_t port) {
    host.push_back(':');
    support::appendDecimal(host, port);
    return host;
}

}  // namespace

std::string ipv6Text(std::span<const unsigned char, 16> address) {
    // The C library would write every address of ::/96 in dotted form; only the mapped ones are
    // IPv4 addresses.
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    }
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xFFFF;
    if (mapped) {
        return "::ffff:" + dottedQuad(address.subspan<12, 4>());
    }
    const ZeroRun run = longestZeroRun(groups);
    std::string text;
    text.reserve(INET6_ADDRSTRLEN);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // The loop's own increment takes the last step past the run: with a run of 6 at group 1,
        // `i` becomes 6 here and 7 on the next pass.
        if (run.length > 0 && i == run.start) {
            text += "::";
            i += run.length - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon; 1, six
        // zeros and 2 give "1::2".
        if (!text.empty() && text.back() != ':') {
            text.push_back(':');
        }
        appendHexGroup(text, groups[i]);
    }
    return text;
}

std::string socketAddressText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.sin_addr);
        return withPort(dottedQuad(std::span<const unsigned char, 4>(bytes, 4)),
                        ntohs(v4.sin_port));
    }
    // Any family but AF_INET is read as IPv6, so callers must pass one of the two.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const std::span<const unsigned char, 16> bytes(v6.sin6_addr.s6_addr);
    // Tested before ipv6Text, which would put "::ffff:" in front; this way an IPv4 peer reads the
    // same on either kind of socket.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        return withPort(dottedQuad(bytes.subspan<12, 4>()), ntohs(v6.sin6_port));
    }
    std::string host = ipv6Text(bytes);
    if (v6.sin6_scope_id != 0) {
        std::array<char, IF_NAMESIZE> zone{};
        host += '%';
        // An index that no longer has an interface name is written as its number.
        host += ::if_indextoname(v6.sin6_scope_id, zone.data()) != nullptr
                    ? std::string(zone.data())
                    : std::to_string(v6.sin6_scope_id);
    }
    // The brackets keep the address's colons apart from the one before the port.
    return withPort("[" + host + "]", ntohs(v6.sin6_port));
}

}  // namespace depot::event
