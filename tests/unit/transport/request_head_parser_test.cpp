#include "transport/request_head_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace depot::transport {
namespace {

HeadParse parseAll(RequestHeadParser& parser,
                   TransportRequest& request,
                   std::string_view bytes,
                   bool closed = false) {
    parser.begin(request);
    return parser.parse(bytes, closed);
}

TEST(RequestHeadParser, StatusOfHeads) {
    struct Case {
        std::string_view raw;
        HeadStatus expected;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::complete},
        {"GET / HTTP/1.0\n\n", HeadStatus::complete},
        {"get /x?y=%zz HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::complete},
        {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", HeadStatus::complete},
        {"GET / HTTP/9.9\r\n\r\n", HeadStatus::complete},  // refused later, by version
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", HeadStatus::complete},
        {"GET http://a.example/x HTTP/1.1\r\n\r\n", HeadStatus::complete},
        {"GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", HeadStatus::complete},
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::incomplete},
        {"GET / HTTP/1.1", HeadStatus::incomplete},
        {"\r\nGET / HTTP/1.1\r\n\r\n", HeadStatus::malformed},  // empty request line
        {" / HTTP/1.1\r\n\r\n", HeadStatus::malformed},         // empty method
        {"GET /\r\n\r\n", HeadStatus::malformed},               // no version
        {"GET\r\n\r\n", HeadStatus::malformed},
        {"GET / HTTP/1.10\r\n\r\n", HeadStatus::malformed},
        {"GET / HTTP/1.1 \r\n\r\n", HeadStatus::malformed},
        {"GET / http/1.1\r\n\r\n", HeadStatus::malformed},
        {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::malformed},
        {"GET x HTTP/1.1\r\n\r\n", HeadStatus::malformed},  // neither a path nor absolute
        {"GET /a%zz HTTP/1.1\r\n\r\n", HeadStatus::malformed},
        {"GET /a%2 HTTP/1.1\r\n\r\n", HeadStatus::malformed},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", HeadStatus::malformed},
        {"GET http://a b/ HTTP/1.1\r\n\r\n", HeadStatus::malformed},
        {"GET http://a:x/ HTTP/1.1\r\n\r\n", HeadStatus::malformed},
        {std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12),
         HeadStatus::malformed},
        {"GET / HTTP/1.1\r\n X: 1\r\n\r\n", HeadStatus::malformed},  // leading fold
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", HeadStatus::malformed},
        {"GET / HTTP/1.1\r\n: v\r\n\r\n", HeadStatus::malformed},
        {"GET / HTTP/1.1\r\nX(: v\r\n\r\n", HeadStatus::malformed},
        {std::string_view("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), HeadStatus::malformed},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", HeadStatus::malformed},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadStatus::malformed},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HeadStatus::malformed},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::malformed},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", HeadStatus::malformed},
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HeadStatus::malformed},
        {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", HeadStatus::malformed},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         HeadStatus::unsupportedTransferEncoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeadStatus::unsupportedTransferEncoding},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", HeadStatus::complete},
    };
    for (const Case& c : cases) {
        RequestHeadParser parser;
        TransportRequest request;
        EXPECT_EQ(parseAll(parser, request, c.raw).status, c.expected) << c.raw;
    }
}

// A complete head cut anywhere reads as incomplete, and fed piece by piece it completes exactly
// where the whole does.
TEST(RequestHeadParser, EveryCutOfACompleteHeadIsIncomplete) {
    const std::string_view heads[] = {
        "GET /a%20b?q=1 HTTP/1.1\r\nHost: example\r\nX-Long: 1\r\n  2\r\nAccept: */*\r\n\r\n",
        "POST /upload HTTP/1.0\nContent-Length: 10\nConnection: keep-alive\n\n",
    };
    for (const std::string_view head : heads) {
        RequestHeadParser whole;
        TransportRequest wholeRequest;
        const HeadParse expected = parseAll(whole, wholeRequest, head);
        ASSERT_EQ(expected.status, HeadStatus::complete);
        for (std::size_t cut = 1; cut < head.size(); ++cut) {
            RequestHeadParser parser;
            TransportRequest request;
            parser.begin(request);
            ASSERT_EQ(parser.parse(head.substr(0, cut), false).status, HeadStatus::incomplete)
                << cut;
            const HeadParse resumed = parser.parse(head, false);
            ASSERT_EQ(resumed.status, HeadStatus::complete) << cut;
            EXPECT_EQ(resumed.consumed, expected.consumed);
            ASSERT_EQ(request.headers.size(), wholeRequest.headers.size()) << cut;
            for (std::size_t i = 0; i < request.headers.size(); ++i) {
                EXPECT_EQ(request.headers.fields()[i].name, wholeRequest.headers.fields()[i].name);
                EXPECT_EQ(request.headers.fields()[i].value, wholeRequest.headers.fields()[i].value)
                    << cut;
            }
        }
    }
}

TEST(RequestHeadParser, FillsTheRequest) {
    RequestHeadParser parser;
    TransportRequest request;
    const std::string_view raw =
        "GET /a%20b/c%2Fd?x=%zz HTTP/1.1\r\nhost: example.org\r\nx-real-ip: 1\r\nX-Fold: 1\r\n\t 2 "
        "\r\n"
        "Pragma: no-cache\r\nAccept: a\r\nACCEPT: b\r\n\r\nNEXT";
    const HeadParse parsed = parseAll(parser, request, raw);
    ASSERT_EQ(parsed.status, HeadStatus::complete);
    EXPECT_EQ(raw.substr(parsed.consumed), "NEXT");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/a b/c/d");
    EXPECT_EQ(request.rawPath, "/a%20b/c%2Fd");
    EXPECT_EQ(request.rawQuery, "x=%zz");
    EXPECT_EQ(request.host, "example.org");
    EXPECT_EQ(request.headers.get("X-Real-Ip"), "1");
    EXPECT_EQ(request.headers.fields()[0].name, "X-Real-Ip");
    EXPECT_EQ(request.headers.get("x-fold"), "1 2");
    EXPECT_EQ(request.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(request.headers.values("Accept"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_FALSE(request.closeRequested);
    EXPECT_EQ(request.contentLength, 0);
}

TEST(RequestHeadParser, PersistenceAndFraming) {
    struct Case {
        std::string_view raw;
        bool closeRequested;
        std::int64_t contentLength;
        bool ambiguous;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", true, 0, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, 0, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, 0, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: x, close\r\n\r\n", true, 0, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", false, 0, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\n", false, 5,
         false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", false, -1, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         false, -1, true},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", true, 3,
         true},
        {"PRI * HTTP/2.0\r\n\r\n", false || true, -1, false},
    };
    for (const Case& c : cases) {
        RequestHeadParser parser;
        TransportRequest request;
        ASSERT_EQ(parseAll(parser, request, c.raw).status, HeadStatus::complete) << c.raw;
        EXPECT_EQ(request.closeRequested, c.closeRequested) << c.raw;
        EXPECT_EQ(request.contentLength, c.contentLength) << c.raw;
        EXPECT_EQ(parser.ambiguousFraming(), c.ambiguous) << c.raw;
        EXPECT_FALSE(request.headers.has("Transfer-Encoding")) << c.raw;
        if (c.contentLength == -1) {
            EXPECT_FALSE(request.headers.has("Content-Length")) << c.raw;
        }
    }
}

TEST(RequestHeadParser, ChecksAfterTheHead) {
    struct Case {
        std::string_view raw;
        int status;
        std::string_view message;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, ""},
        {"GET / HTTP/1.0\r\n\r\n", 0, ""},
        {"CONNECT a:1 HTTP/1.1\r\n\r\n", 0, ""},
        {"PRI * HTTP/2.0\r\n\r\n", 0, ""},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "unsupported protocol version"},
        {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505, "unsupported protocol version"},
        {"GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n", 400, "invalid header name"},
    };
    for (const Case& c : cases) {
        RequestHeadParser parser;
        TransportRequest request;
        ASSERT_EQ(parseAll(parser, request, c.raw).status, HeadStatus::complete) << c.raw;
        const HeadRejection rejection = headRejection(parser, request);
        EXPECT_EQ(rejection.status, c.status) << c.raw;
        EXPECT_EQ(rejection.message, c.message) << c.raw;
        if (rejection.status == 0) {
            EXPECT_FALSE(request.headers.has("Host")) << c.raw;
        }
    }
}

// Only the exact preface (method "PRI", target "*", version 2.0, no header field lines) is served
// with version 2.0; a "PRI * HTTP/2.0" with any field is an ordinary request of version 2.0 and
// gets the 505, before the Host rule.
TEST(RequestHeadParser, OnlyTheExactPrefaceIsServedWithVersion2) {
    struct Case {
        std::string_view raw;
        bool preface;
        int status;
    };
    const Case cases[] = {
        {"PRI * HTTP/2.0\r\n\r\n", true, 0},
        {"PRI * HTTP/2.0\n\n", true, 0},
        {"PRI * HTTP/2.0\r\nX: 1\r\n\r\n", false, 505},
        {"PRI * HTTP/2.0\r\nHost: a\r\n\r\n", false, 505},
        {"PRI * HTTP/2.0\r\nHost: a b\r\n\r\n", false, 505},
        {"PRI * HTTP/2.0\r\nContent-Length: 0\r\n\r\n", false, 505},
        // Fields that the parser removes or adds still count as received.
        {"PRI * HTTP/2.0\r\nTransfer-Encoding: chunked\r\n\r\n", false, 505},
        {"PRI * HTTP/2.0\r\nPragma: no-cache\r\n\r\n", false, 505},
        {"PRI * HTTP/2.1\r\n\r\n", false, 505},
        {"PRI / HTTP/2.0\r\n\r\n", false, 505},
        {"pri * HTTP/2.0\r\n\r\n", false, 505},
        {"PRI * HTTP/1.1\r\n\r\n", false, 400},  // an ordinary 1.1 request without Host
        {"PRI * HTTP/1.1\r\nHost: a\r\n\r\n", false, 0},
    };
    for (const Case& c : cases) {
        RequestHeadParser parser;
        TransportRequest request;
        ASSERT_EQ(parseAll(parser, request, c.raw).status, HeadStatus::complete) << c.raw;
        EXPECT_EQ(parser.isPreface(), c.preface) << c.raw;
        EXPECT_EQ(request.closeRequested, c.preface) << c.raw;
        EXPECT_EQ(headRejection(parser, request).status, c.status) << c.raw;
    }
}

// A Content-Length value must be decimal digits that fit in 63 bits. Every value above 2^63 - 1
// is malformed, whatever its number of digits; values near 2^64 and its multiples must not wrap
// around to small lengths (2^64 + 5 read as 5 would let the bytes after the fifth be read as a
// second request).
TEST(RequestHeadParser, ContentLengthValues) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> length;  // nothing: malformed
    };
    const Case cases[] = {
        {"0", 0},
        {"5", 5},
        {" 5\t", 5},
        {"1048576", 1048576},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},  // 2^63 - 1
        {"9223372036854775808", std::nullopt},                              // 2^63
        {"9223372036854775810", std::nullopt},                              // 2^63 + 2
        {"18446744073709551615", std::nullopt},                             // 2^64 - 1
        {"18446744073709551616", std::nullopt},                             // 2^64
        {"18446744073709551617", std::nullopt},                             // 2^64 + 1
        {"18446744073709551621", std::nullopt},                             // 2^64 + 5
        {"36893488147419103237", std::nullopt},                             // 2^65 + 5
        {"92233720368547758070", std::nullopt},                             // (2^63 - 1) * 10
        {"99999999999999999999", std::nullopt},
        {"340282366920938463463374607431768211461", std::nullopt},  // 2^128 + 5
        {std::string(40, '0') + "5", 5},
        {std::string(40, '0'), 0},
        {std::string(20, '0') + "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {std::string(20, '0') + "9223372036854775808", std::nullopt},
        {std::string(20, '0') + "18446744073709551621", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+5", std::nullopt},
        {"0x5", std::nullopt},
        {"5.0", std::nullopt},
        {"1e3", std::nullopt},
        {"5 5", std::nullopt},
        {"5,5", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string raw =
            "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + c.value + "\r\n\r\n";
        RequestHeadParser parser;
        TransportRequest request;
        const HeadStatus status = parseAll(parser, request, raw).status;
        if (c.length) {
            ASSERT_EQ(status, HeadStatus::complete) << c.value;
            EXPECT_EQ(request.contentLength, *c.length) << c.value;
        } else {
            EXPECT_EQ(status, HeadStatus::malformed) << c.value;
        }
        // Two equal lines are one; the rule is the same.
        const std::string twice = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + c.value +
                                  "\r\nContent-Length: " + c.value + "\r\n\r\n";
        EXPECT_EQ(parseAll(parser, request, twice).status,
                  c.length ? HeadStatus::complete : HeadStatus::malformed)
            << c.value;
    }
}

// One parser and one request object read head after head, as a connection does; begin() resets
// their fields by hand, so every field of a head read after another must equal what a fresh parser
// reads from it.
TEST(RequestHeadParser, ReadsDifferentRequestsInARow) {
    const std::string_view heads[] = {
        "GET /a%20b/c%2Fd?x=%zz HTTP/1.1\r\nHost: example.org\r\nX-Fold: 1\r\n 2\r\n"
        "Pragma: no-cache\r\nConnection: close\r\nBad Name: v\r\n\r\n",
        "GET http://user@Example.test:81/p?q HTTP/1.1\r\nHost: other\r\n\r\n",
        "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
        "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
        "3\r\n\r\n",
        "POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n"
        "Connection: keep-alive\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551621\r\n\r\n",
        "PRI * HTTP/2.0\r\n\r\n",
        "PRI * HTTP/2.0\r\nX: 1\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.0\n\n",
        "get / HTTP/1.1\r\nhost:\r\nx-a: 1\r\nX-A: 2\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Pending: 1\r\n",         // incomplete, a field pending
        "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nNoColon\r\n\r\n",  // malformed midway
        "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
    };
    struct Reading {
        HeadParse parse;
        TransportRequest request;
        bool ambiguous = false;
        bool preface = false;
        HeadRejection rejection;
    };
    const auto read = [](RequestHeadParser& parser, TransportRequest& request,
                         std::string_view head) {
        Reading out;
        out.parse = parseAll(parser, request, head);
        out.ambiguous = parser.ambiguousFraming();
        out.preface = out.parse.status == HeadStatus::complete && parser.isPreface();
        out.request = request;
        if (out.parse.status == HeadStatus::complete) {
            out.rejection = headRejection(parser, request);
        }
        return out;
    };
    const auto fields = [](const HeaderMap& map) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const HeaderField& field : map.fields()) {
            out.emplace_back(field.name, field.value);
        }
        return out;
    };
    for (const std::string_view first : heads) {
        for (const std::string_view second : heads) {
            RequestHeadParser fresh;
            TransportRequest freshRequest;
            const Reading expected = read(fresh, freshRequest, second);

            RequestHeadParser parser;
            TransportRequest request;
            (void)read(parser, request, first);
            const Reading got = read(parser, request, second);
            const std::string context = std::string(first) + " then " + std::string(second);
            EXPECT_EQ(got.parse.status, expected.parse.status) << context;
            EXPECT_EQ(got.parse.consumed, expected.parse.consumed) << context;
            EXPECT_EQ(got.ambiguous, expected.ambiguous) << context;
            EXPECT_EQ(got.preface, expected.preface) << context;
            EXPECT_EQ(got.rejection.status, expected.rejection.status) << context;
            EXPECT_EQ(got.rejection.message, expected.rejection.message) << context;
            const TransportRequest& a = got.request;
            const TransportRequest& b = expected.request;
            EXPECT_EQ(a.method, b.method) << context;
            EXPECT_EQ(a.target, b.target) << context;
            EXPECT_EQ(a.path, b.path) << context;
            EXPECT_EQ(a.rawPath, b.rawPath) << context;
            EXPECT_EQ(a.rawQuery, b.rawQuery) << context;
            EXPECT_EQ(a.host, b.host) << context;
            EXPECT_EQ(a.protocol, b.protocol) << context;
            EXPECT_EQ(a.versionMajor, b.versionMajor) << context;
            EXPECT_EQ(a.versionMinor, b.versionMinor) << context;
            EXPECT_EQ(fields(a.headers), fields(b.headers)) << context;
            EXPECT_EQ(a.contentLength, b.contentLength) << context;
            EXPECT_EQ(a.closeRequested, b.closeRequested) << context;
            EXPECT_EQ(a.urlScheme, b.urlScheme) << context;
            EXPECT_EQ(a.urlAuthority, b.urlAuthority) << context;
        }
    }
}

// A long head grows the storage of the parser, its request and the header map far beyond the
// ordinary; releaseStorage() at the end of the request gives it back, while an ordinary request
// keeps its storage for reuse.
TEST(RequestHeadParser, ReleasesTheStorageOfALongHead) {
    std::string manyFields = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 200000; ++i) {
        manyFields += "a:1\r\n";
    }
    manyFields += "\r\n";
    std::string longTarget = "GET /" + std::string(1000000, 'p') + "?" + std::string(20000, 'q') +
                             " HTTP/1.1\r\nHost: a\r\nX: " + std::string(20000, 'v') + "\r\n\r\n";
    const std::string ordinary =
        "GET /index.html HTTP/1.1\r\nHost: example.org\r\nUser-Agent: a user agent of some "
        "length\r\nAccept: text/html,application/xhtml+xml\r\nAccept-Language: en\r\n\r\n";

    RequestHeadParser parser;
    TransportRequest request;
    for (const std::string& longHead : {manyFields, longTarget}) {
        ASSERT_EQ(parseAll(parser, request, longHead).status, HeadStatus::complete);
        ASSERT_EQ(headRejection(parser, request).status, 0);
        EXPECT_GT(parser.storageBytes(), 1000000U);
        parser.releaseStorage();
        EXPECT_EQ(parser.storageBytes(), 0U);

        // The parser goes on reading as before, and keeps ordinary storage.
        ASSERT_EQ(parseAll(parser, request, ordinary).status, HeadStatus::complete);
        EXPECT_EQ(request.headers.get("Accept-Language"), "en");
        const std::size_t ordinaryBytes = parser.storageBytes();
        EXPECT_GT(ordinaryBytes, 0U);
        EXPECT_LE(ordinaryBytes, RequestHeadParser::keptStorage);
        parser.releaseStorage();
        EXPECT_EQ(parser.storageBytes(), ordinaryBytes);
    }
}

TEST(RequestHeadParser, BudgetBoundsTheHead) {
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head.append(RequestHeadParser::headLimit, 'a');
    RequestHeadParser parser;
    TransportRequest request;
    EXPECT_EQ(parseAll(parser, request, head).status, HeadStatus::tooLarge);

    std::string fits = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    fits.append(RequestHeadParser::headLimit - fits.size() - 4, 'a');
    fits += "\r\n\r\n";
    EXPECT_EQ(parseAll(parser, request, fits).status, HeadStatus::complete);
}

TEST(RequestHeadParser, PeerClosingMidHeadIsMalformed) {
    RequestHeadParser parser;
    TransportRequest request;
    EXPECT_EQ(parseAll(parser, request, "GET / HTTP/1.1\r\nHost", true).status,
              HeadStatus::malformed);
}

}  // namespace
}  // namespace depot::transport
