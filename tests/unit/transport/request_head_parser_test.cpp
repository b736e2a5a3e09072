#include "transport/request_head_parser.hpp"

#include <gtest/gtest.h>

#include <string>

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
            EXPECT_EQ(request.headers.size(), wholeRequest.headers.size());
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
    EXPECT_EQ(request.headers.fields()[1].name, "X-Real-Ip");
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
        {"PRI * HTTP/2.0\r\nX: 1\r\n\r\n", 400, "missing required Host header"},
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
        const HeadRejection rejection = checkRequest(parser, request);
        EXPECT_EQ(rejection.status, c.status) << c.raw;
        EXPECT_EQ(rejection.message, c.message) << c.raw;
        if (rejection.status == 0) {
            EXPECT_FALSE(request.headers.has("Host")) << c.raw;
        }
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
