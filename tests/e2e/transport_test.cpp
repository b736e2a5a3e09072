// The HTTP/1.x layer over real loopback sockets, with a scripted handler: the query of each
// request says what the handler does, step by step ("status=304&set=Content-Type:x&write=5").
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/allocated_bytes.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

using testing::allocatedBytes;
using testing::maskDate;
using testing::parseResponse;
using testing::RawClient;
using testing::TestServer;

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void runScript(transport::TransportRequest& request, transport::TransportResponse& response) {
    std::string_view script = request.rawQuery;
    while (!script.empty()) {
        const std::size_t amp = script.find('&');
        const std::string_view step = script.substr(0, amp);
        script = amp == std::string_view::npos ? std::string_view{} : script.substr(amp + 1);
        const std::size_t eq = step.find('=');
        const std::string_view key = step.substr(0, eq);
        const std::string value = percentDecode(step.substr(eq + 1));
        if (key == "status") {
            response.commit(std::stoi(value));
        } else if (key == "set") {
            const std::size_t colon = value.find(':');
            response.headers().add(value.substr(0, colon), value.substr(colon + 1));
        } else if (key == "write") {
            (void)response.write(std::string(std::stoul(value), 'x'));
        } else if (key == "sendfile") {
            // The body from a file of four bytes: asking for more gives a short body.
            FILE* file = std::tmpfile();
            std::fputs("abcd", file);
            std::fflush(file);
            (void)response.writeFile(::fileno(file), 0, std::stoll(value));
            std::fclose(file);
        } else if (key == "flush") {
            response.flush();
        } else if (key == "throw") {
            throw std::runtime_error("scripted failure");
        }
    }
}

class TransportTest : public ::testing::Test {
protected:
    TransportTest() : handler_(runScript), server_(handler_) {}
    int port() const { return server_.port(); }
    std::string exchange(std::string_view request) {
        return maskDate(testing::exchange(port(), request));
    }
    std::string once(std::string_view request, bool head = false) {
        RawClient client(port());
        client.send(request);
        return maskDate(client.readResponse(head));
    }

    testing::FunctionHandler handler_;
    TestServer server_;
};

// Each malformed or refused head gets its fixed answer, and the connection closes after it.
TEST_F(TransportTest, RefusedHeadsGetTheirFixedAnswers) {
    const std::string plain400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request";
    const auto withMessage = [](std::string_view line) {
        return "HTTP/1.1 " + std::string(line) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
               std::string(line);
    };
    const std::pair<std::string_view, std::string> cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", withMessage("400 Bad Request: missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         withMessage("400 Bad Request: malformed Host header")},
        {"GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n",
         withMessage("400 Bad Request: invalid header name")},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
         withMessage("505 HTTP Version Not Supported: unsupported protocol version")},
        {"GET / HTTP/0.9\r\nHost: a\r\n\r\n",
         withMessage("505 HTTP Version Not Supported: unsupported protocol version")},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\n\r\n"
         "Unsupported transfer encoding"},
        {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", plain400},
        {"GET /\r\n\r\n", plain400},
        {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", plain400},
        {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", plain400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", plain400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", plain400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", plain400},
        {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", plain400},
        {"\x16\x03\x01\x00\xa5\x01\n", plain400},
        {"GET / HTTP/1.1\r\nHost: a", plain400},  // the peer stops in the middle of the head
        // A "PRI * HTTP/2.0" with header fields is an ordinary request of version 2.0.
        {"PRI * HTTP/2.0\r\nX: 1\r\n\r\n",
         withMessage("505 HTTP Version Not Supported: unsupported protocol version")},
        {"PRI * HTTP/2.0\r\nHost: a\r\n\r\nSM\r\n\r\n",
         withMessage("505 HTTP Version Not Supported: unsupported protocol version")},
        {"", ""},  // nothing at all: closed without a word
    };
    for (const auto& [request, answer] : cases) {
        RawClient client(port());
        client.send(request);
        client.shutdownWrite();
        EXPECT_EQ(client.readUntilClosed(), answer) << request;
    }
}

TEST_F(TransportTest, HeadTooLargeGets431AndAHalfClose) {
    RawClient client(port());
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    head.append(1052672, 'a');
    client.send(head);
    EXPECT_EQ(client.readUntilClosed(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

// A Content-Length must be decimal digits that fit in 63 bits; every larger value, whatever its
// number of digits, gets the plain 400 and the close. No value wraps around: 2^64 + 5 read as 5
// would make the bytes after the fifth a second request (request smuggling).
TEST_F(TransportTest, ContentLengthEdges) {
    const std::string plain400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request";
    const std::string smuggled = "GET /?write=7 HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        std::string value;
        std::string body;  // sent after the head, followed by `smuggled`
        std::string answer;
    };
    const Case cases[] = {
        {"9223372036854775808", "", plain400},        // 2^63
        {"18446744073709551615", "", plain400},       // 2^64 - 1
        {"18446744073709551616", "", plain400},       // 2^64, once read as 0
        {"18446744073709551617", "x", plain400},      // 2^64 + 1, once read as 1
        {"18446744073709551621", "hello", plain400},  // 2^64 + 5, once read as 5
        {"36893488147419103237", "hello", plain400},  // 2^65 + 5
        {"000000000000000000000000018446744073709551621", "hello", plain400},
        {"99999999999999999999999999999999999999", "", plain400},
        // Within 63 bits: the request is served. The unread body is longer than the layer throws
        // away, so the connection closes after the answer and `smuggled` stays body.
        {"9223372036854775807", "",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        // Leading zeros are digits like any other: this is 5, and `smuggled` is the next request.
        {std::string(60, '0') + "5", "hello",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 7\r\n\r\nxxxxxxx"},
    };
    for (const Case& c : cases) {
        RawClient client(port());
        client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + c.value + "\r\n\r\n" +
                    c.body + smuggled);
        client.shutdownWrite();
        EXPECT_EQ(maskDate(client.readUntilClosed()), c.answer) << c.value;
    }
}

TEST_F(TransportTest, ComposesHeadsAndFramesBodies) {
    const std::string body2049(2049, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"GET /?write=5 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n\r\nxxxxx"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"GET /?write=2049 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + body2049 +
             "\r\n0\r\n\r\n"},
        {"GET /?write=2000&write=100 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
             std::string(2048, 'x') + "\r\n34\r\n" + std::string(52, 'x') + "\r\n0\r\n\r\n"},
        {"HEAD /?set=Content-Length:10 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n\r\n"},
        {"HEAD /?write=5 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n\r\n"},
        {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n"},
        {"GET /?set=Content-Type:a&set=Content-Length:3&set=Transfer-Encoding:x&status=304 "
         "HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
        {"GET /?set=Content-Type:a&set=Content-Length:3&status=204 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nContent-Type: a\r\nDate: <date>\r\n\r\n"},
        {"GET "
         "/?set=Last-Modified:l&set=Content-Type:t&set=Accept-Ranges:bytes&set=X-Multi:1&set=X-"
         "Multi:2 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Type: t\r\nLast-Modified: "
         "l\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
         "Date: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"GET /?set=X-A:a%0Ab%20 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-A: a b\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"GET /?status=299 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"GET /?set=Date:mine HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: mine\r\nContent-Length: 0\r\n\r\n"},
        {"GET /?status=103&set=Link:x&status=200 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nLink: x\r\nDate: "
         "<date>\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [request, response] : cases) {
        RawClient client(port());
        client.send(request);
        std::string got = maskDate(client.readResponse(request.starts_with("HEAD")));
        if (got.starts_with("HTTP/1.1 103")) {
            got += maskDate(client.readResponse());
        }
        EXPECT_EQ(got, response) << request;
    }
}

TEST_F(TransportTest, PersistenceFollowsTheVersionAndConnectionFields) {
    struct Case {
        std::string_view request;
        std::string_view response;
        bool staysOpen;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         false},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
         true},
        {"GET /?write=2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", false},
        {"GET /?set=Connection:close HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         false},
        {"GET /?set=Content-Length:10&write=4 HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
        // A file shorter than its declared length: the bytes that exist, then the close.
        {"GET /?set=Content-Length:10&sendfile=10 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n\r\nabcd", false},
        {"GET / HTTP/1.2\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        RawClient client(port());
        client.send(c.request);
        const std::string response = maskDate(client.readResponse());
        if (!c.response.empty()) {
            EXPECT_EQ(response, c.response) << c.request;
        }
        client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(!client.readResponse().empty(), c.staysOpen) << c.request;
    }
}

TEST_F(TransportTest, CloseDelimitedBodyForHttp10) {
    const std::string response = exchange("GET /?write=2049 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response, "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n" + std::string(2049, 'x'));
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(port());
    client.send(
        "GET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /?write=2 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(parseResponse(client.readResponse()).body, "x");
    EXPECT_EQ(parseResponse(client.readResponse()).body, "xx");
}

// The long heads below take a sanitized build seconds to parse on a busy machine; the waits only
// bound how long a failing run takes.
constexpr std::chrono::seconds longHeadWait{30};

// Waits until at most `limit` bytes are allocated; returns the last count seen.
std::size_t allocatedBytesSettle(std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + longHeadWait;
    std::size_t bytes = allocatedBytes();
    while (bytes > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bytes = allocatedBytes();
    }
    return bytes;
}

// An idle keep-alive connection goes back to its ordinary footprint after a long head (200,000
// small fields in 1 MB grew 11-14 MiB of header storage) and after a long answer: the storage above
// an ordinary size is released when the request ends.
TEST_F(TransportTest, IdleConnectionReleasesTheStorageOfALongHead) {
    RawClient client(port());
    client.send("GET /?write=1 HTTP/1.1\r\nHost: a\r\nUser-Agent: test\r\n\r\n");
    ASSERT_EQ(parseResponse(client.readResponse()).body, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server goes idle
    const std::size_t baseline = allocatedBytes();
    const std::size_t slack = 256 * 1024;

    {
        std::string head = "GET /?write=2 HTTP/1.1\r\nHost: a\r\n";
        head.reserve(1048576);
        for (int i = 0; i < 200000; ++i) {
            head += "a:1\r\n";
        }
        head += "\r\n";
        client.send(head);
    }
    ASSERT_EQ(parseResponse(client.readResponse(false, longHeadWait)).body, "xx");
    EXPECT_LE(allocatedBytesSettle(baseline + slack), baseline + slack);

    // A long target and a long response field (Location of a redirect, for example). The answer
    // is read past the client's buffer, so that the test itself keeps none of it.
    client.send("GET /?set=X-Long:" + std::string(400000, 'l') +
                "&write=3 HTTP/1.1\r\nHost: a\r\n\r\n");
    {
        std::string answer;
        std::array<char, 65536> buffer{};
        const auto deadline = std::chrono::steady_clock::now() + longHeadWait;
        while (!answer.ends_with("\r\n\r\nxxx") && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                answer.append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(answer.ends_with("\r\n\r\nxxx"));
        EXPECT_NE(answer.find("X-Long: " + std::string(400000, 'l') + "\r\n"), std::string::npos);
    }
    EXPECT_LE(allocatedBytesSettle(baseline + slack), baseline + slack);

    // The connection is still open and serves on.
    client.send("GET /?write=4 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(parseResponse(client.readResponse()).body, "xxxx");
}

TEST_F(TransportTest, AsteriskOptionsIsAnsweredByTheLayer) {
    RawClient client(port());
    client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nOrigin: http://elsewhere\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
                std::string(5000, 'b'));
    // The handler field first, then the automatic fields in their fixed order.
    EXPECT_EQ(maskDate(client.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.peerClosed());

    // A body announced with "100-continue" is asked for before it is read, and read as it comes.
    RawClient asking(port());
    asking.send(
        "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(asking.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    asking.send("ab");
    asking.send("cde");
    EXPECT_EQ(maskDate(asking.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
}

TEST_F(TransportTest, Http2PrefaceGetsOneAnswerAndTheClose) {
    const std::string response = exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04");
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(TransportTest, Expectations) {
    EXPECT_EQ(
        exchange("POST / HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 3\r\n\r\nabc"),
        "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
        "0\r\n\r\n");
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nExpect: something\r\n\r\n"),
              "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: "
              "<date>\r\nContent-Length: 0\r\n\r\n");

    // Nobody reads the body, so no "100 Continue": the answer comes at once and the connection
    // ends once the announced body has arrived.
    RawClient client(port());
    client.send(
        "POST /?write=2 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(
        maskDate(client.readResponse()),
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nConnection: close\r\n\r\nxx");
    client.send("0123456789");
    EXPECT_TRUE(client.peerClosed());
}

// A body announced with "100-continue" and never asked for: the final answer comes at once and
// nothing follows it, whatever kind of answer it is. A "100 Continue" after it would read as the
// answer to the next request.
TEST_F(TransportTest, NoContinueAfterTheFinalAnswer) {
    const std::string announced = "Host: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
    const struct {
        std::string request;
        std::string_view body = "0123456789";
        std::size_t answersBefore = 0;  // answers to pipelined requests in front of it
    } cases[] = {
        {"GET /?status=404 HTTP/1.1\r\n" + announced},
        {"HEAD / HTTP/1.1\r\n" + announced},
        {"GET /?status=304 HTTP/1.1\r\n" + announced},
        {"GET /?set=Location:/x&status=301 HTTP/1.1\r\n" + announced},
        {"OPTIONS /?status=204 HTTP/1.1\r\n" + announced},
        {"POST /?status=404 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
        {"GET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /?status=404 HTTP/1.1\r\n" + announced,
         "0123456789", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(port());
        client.send(c.request);
        for (std::size_t i = 0; i < c.answersBefore; ++i) {
            EXPECT_EQ(parseResponse(client.readResponse()).status(), 200);
        }
        const auto answer = parseResponse(client.readResponse(c.request.starts_with("HEAD")));
        EXPECT_GE(answer.status(), 200);
        EXPECT_EQ(answer.header("Connection"), "close");
        client.send(c.body);
        EXPECT_TRUE(client.peerClosed());
        EXPECT_EQ(client.readUntilClosed(), "");
    }
}

TEST_F(TransportTest, UnreadRequestBodies) {
    {
        RawClient client(port());
        client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1024\r\n\r\n" +
                    std::string(1024, 'b') + "\r\n\r\nGET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(maskDate(client.readResponse()),
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(parseResponse(client.readResponse()).body,
                  "x");  // CRLF after a POST is tolerated
    }
    {
        RawClient client(port());
        client.send(
            "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
            "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
            "GET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(maskDate(client.readResponse()),
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(parseResponse(client.readResponse()).body, "x");
    }
    {
        RawClient client(port());
        client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" +
                    std::string(300000, 'b'));
        EXPECT_EQ(
            maskDate(client.readResponse()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(client.peerClosed());
    }
    {
        // A trailer section longer than a head may be is a body over its limit too.
        RawClient client(port());
        std::string body = "0\r\n";
        while (body.size() < 1100000) {
            body += "X-Pad: " + std::string(4000, 't') + "\r\n";
        }
        client.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                    "\r\n");
        EXPECT_EQ(
            maskDate(client.readResponse()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(client.peerClosed());
    }
}

// A request that frames its body twice, or Transfer-Encoding on HTTP/1.0, is answered and the
// connection then closes: a pipelined request behind it is never read.
TEST_F(TransportTest, AmbiguousFramingClosesTheConnection) {
    EXPECT_EQ(exchange("POST /?write=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
                       "chunked\r\nContent-Length: 4\r\n\r\n"
                       "0\r\n\r\nGET /?write=2 HTTP/1.1\r\nHost: a\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
    EXPECT_EQ(exchange("POST /?write=1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                       "chunked\r\n\r\n"
                       "GET /?write=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n\r\nx");
}

TEST_F(TransportTest, FailureEscapingTheHandlerClosesOnlyThatConnection) {
    EXPECT_EQ(exchange("GET /?flush=1&throw=1 HTTP/1.1\r\nHost: a\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(once("GET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n\r\nx");
}

// A request and the client's close that arrive together: the answer goes out and the connection
// ends, however the two are split across reads and readiness events.
TEST_F(TransportTest, RequestFollowedAtOnceByTheClose) {
    for (int i = 0; i < 100; ++i) {
        RawClient client(port());
        client.send("GET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        client.shutdownWrite();
        ASSERT_EQ(maskDate(client.readUntilClosed()),
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n\r\nx")
            << i;
    }
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Hostile and broken input of every kind closes its connection and leaves no descriptor behind,
// while a well-behaved connection opened before it is served throughout.
TEST_F(TransportTest, BadInputLeaksNoDescriptorAndSparesOtherConnections) {
    RawClient bystander(port());
    bystander.send("GET /?write=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_FALSE(bystander.readResponse().empty());
    const std::size_t before = openDescriptors();
    const std::string inputs[] = {
        "GET / HTTP/1.1\r\n\r\n",
        std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\n", 12),
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nshort",
        "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'v'),
        "GET /?throw=1 HTTP/1.1\r\nHost: a\r\n\r\n",
        std::string(5000, '\0'),
    };
    for (int round = 0; round < 3; ++round) {
        for (const std::string& input : inputs) {
            RawClient client(port());
            client.send(input);
            client.shutdownWrite();
            (void)client.readUntilClosed();
        }
    }
    bystander.send("GET /?write=2 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(testing::parseResponse(bystander.readResponse()).body, "xx");
    // Closed connections leave the server's side as soon as it has answered them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(openDescriptors(), before);
}

TEST(TransportPeers, RemoteAddressForIpv4AndIpv6Peers) {
    std::string seen;
    testing::FunctionHandler handler(
        [&seen](transport::TransportRequest& request, transport::TransportResponse&) {
            seen = request.remoteAddress;
        });
    TestServer server(handler, ":0");
    (void)testing::exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(seen.starts_with("127.0.0.1:")) << seen;
    RawClient v6(server.port(), "::1");
    v6.send("GET / HTTP/1.0\r\n\r\n");
    (void)v6.readUntilClosed();
    EXPECT_TRUE(seen.starts_with("[::1]:")) << seen;
}

}  // namespace
}  // namespace depot
