/*
 * Checks how socket addresses are written as text. Addresses are parsed with inet_pton into a
 * sockaddr_in or sockaddr_in6, copied into a zeroed sockaddr_storage and given to
 * socketAddressText, whose result is compared with literal text. The last test gives ipv6Text the
 * bare address bytes, so no brackets, port or zone appear there.
 */
#include "event/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace depot::event {
namespace {

// Port 80 is fixed in network byte order, so the results built on this helper end in :80. A scope
// other than 0 brings out the %zone part. The parse is checked with EXPECT because ASSERT needs a
// function that returns void.
sockaddr_storage ipv6Socket(const char* address, std::uint32_t scope = 0) {
    sockaddr_storage storage{};
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    v6.sin6_scope_id = scope;
    EXPECT_EQ(::inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    // Copying the bytes avoids reading or writing the storage through a pointer to another type;
    // sockaddr_storage has room for either family.
    std::memcpy(&storage, &v6, sizeof v6);
    return storage;
}

// RFC 5952 text for every IPv6 peer, the IPv4-compatible block ::/96 included; only IPv4-mapped
// peers are written as IPv4.
TEST(SocketAddressText, WritesIpv6PeersInTheirCanonicalText) {
    const struct {
        const char* address;
        std::string_view text;
    } cases[] = {
        {"::", "[::]:80"},
        {"::1", "[::1]:80"},
        {"::1:2", "[::1:2]:80"},
        {"::7f00:2", "[::7f00:2]:80"},
        {"::127.0.0.2", "[::7f00:2]:80"},
        {"::ffff:0", "[::ffff:0]:80"},
        {"::fffe:1.2.3.4", "[::fffe:102:304]:80"},
        {"::ffff:192.0.2.1", "192.0.2.1:80"},
        {"::ffff:0.0.0.0", "0.0.0.0:80"},
        {"2001:DB8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:80"},     // the first of equal runs
        {"1:0:0:2:0:0:0:3", "[1:0:0:2::3]:80"},                 // the longest run
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:80"},  // one zero group stays
        {"1:2:3:4:5:6::", "[1:2:3:4:5:6::]:80"},
        {"::a:b:c:d:e:f", "[::a:b:c:d:e:f]:80"},
        {"ABCD:0EF0:0:00FF:1:2:3:4", "[abcd:ef0:0:ff:1:2:3:4]:80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socketAddressText(ipv6Socket(c.address)), c.text) << c.address;
    }
}

TEST(SocketAddressText, WritesIpv4AndZones) {
    struct Case {
        const char* address;
        std::uint16_t port;
        const char* text;
    };
    for (const Case& c :
         {Case{"192.0.2.1", 8080, "192.0.2.1:8080"}, Case{"0.0.0.0", 0, "0.0.0.0:0"},
          Case{"255.255.255.255", 65535, "255.255.255.255:65535"},
          Case{"10.0.100.9", 1, "10.0.100.9:1"}}) {
        sockaddr_storage storage{};
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(c.port);
        ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
        std::memcpy(&storage, &v4, sizeof v4);
        EXPECT_EQ(socketAddressText(storage), c.text);
    }

    // The zone is the interface's name, or its number when the interface is unknown.
    EXPECT_EQ(socketAddressText(ipv6Socket("fe80::1", 1)), "[fe80::1%lo]:80");
    EXPECT_EQ(socketAddressText(ipv6Socket("fe80::1", 4000000)), "[fe80::1%4000000]:80");
}

TEST(Ipv6Text, KeepsTheDottedTailOnlyForMappedAddresses) {
    in6_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.1", &address), 1);
    EXPECT_EQ(ipv6Text(address.s6_addr), "::ffff:192.0.2.1");
    // Without the ffff group the same four bytes are plain hexadecimal groups: 192.0 is c000 and
    // 2.1 is 0201, written 201 without its leading zero.
    ASSERT_EQ(::inet_pton(AF_INET6, "::192.0.2.1", &address), 1);
    EXPECT_EQ(ipv6Text(address.s6_addr), "::c000:201");
}

}  // namespace
}  // namespace depot::event
