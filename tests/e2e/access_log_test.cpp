// Access-log entries for requests over real loopback sockets: one entry per request that reaches
// a handler chain, none for the requests the transport or the router answers by themselves.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "pipeline/global_handlers/access_logger.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/router.hpp"
#include "support/binary_fixture.hpp"
#include "support/child_process.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

using pipeline::Handler;
using pipeline::RequestContext;

// The tag, a local time stamp, the status field and a latency; the rest of the line is returned by
// entryTail.
const std::regex entryHead(
    R"(\[DEPOT\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +[0-9.]+(ns|µs|ms|s) \| )");

// The status and what follows the latency (client address, method and path, then any error text);
// nothing when `entry` does not have the shape of a plain entry.
std::optional<std::pair<int, std::string>> splitEntry(const std::string& entry) {
    std::smatch match;
    if (!std::regex_search(entry, match, entryHead, std::regex_constants::match_continuous)) {
        return std::nullopt;
    }
    return std::make_pair(std::stoi(match[1].str()), match.suffix().str());
}

// A logger writing into a packet socket pair, so that every write(2) arrives as one message.
class AccessLogTest : public ::testing::Test {
protected:
    AccessLogTest() {
        support::setRunModeForTesting(support::RunMode::test);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sink_), 0);
        pipeline::AccessLoggerConfig config;
        config.outputFd = sink_[1];
        config.term = "xterm";  // not a terminal all the same: no colour
        router_ = std::make_unique<pipeline::Router>();
        router_->attachGlobalHandlers({pipeline::makeAccessLogger(config)});
        const Handler ok{[](RequestContext& context) { (void)context.response().writeBody("ok"); },
                         "ok"};
        router_->registerRoute("GET", "/*filepath", {ok});
        server_ = std::make_unique<testing::TestServer>(*router_);
    }
    ~AccessLogTest() override {
        server_.reset();
        ::close(sink_[0]);
        ::close(sink_[1]);
    }

    // The next entry, waiting at most `timeout`; nothing when none came.
    std::optional<std::string> nextEntry(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd ready{sink_[0], POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        std::string entry(64 * 1024, '\0');
        const ssize_t n = ::recv(sink_[0], entry.data(), entry.size(), 0);
        entry.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return entry;
    }

    int sink_[2] = {-1, -1};
    std::unique_ptr<pipeline::Router>
        router_;  // made after the run mode is set: it prints in debug mode
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(AccessLogTest, OneEntryPerDispatchedRequestInOrder) {
    struct Case {
        std::string_view requestLine;
        int status;
        std::string_view tail;
    };
    constexpr Case cases[] = {
        {"GET / HTTP/1.1", 200, R"(      127.0.0.1 | GET      "/")"},
        {"GET /a?b=c HTTP/1.1", 200, R"(      127.0.0.1 | GET      "/a?b=c")"},
        {"GET /a? HTTP/1.1", 200, R"(      127.0.0.1 | GET      "/a")"},
        {"GET /a%0Ab HTTP/1.1", 200, R"(      127.0.0.1 | GET      "/a\nb")"},
        {"GET /caf%C3%A9 HTTP/1.1", 200, "      127.0.0.1 | GET      \"/caf\u00E9\""},
        {"GET /%FF HTTP/1.1", 200, R"(      127.0.0.1 | GET      "/\xff")"},
        {"POST /form HTTP/1.1", 404, R"(      127.0.0.1 | POST     "/form")"},
        {"PROPFIND / HTTP/1.1", 404, R"(      127.0.0.1 | PROPFIND  "/")"},
        {"get / HTTP/1.1", 404, R"(      127.0.0.1 | get      "/")"},
    };
    testing::RawClient client(server_->port());
    for (const Case& c : cases) {
        client.send(std::string(c.requestLine) + "\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(testing::parseResponse(client.readResponse()).status(), c.status)
            << c.requestLine;
        const std::optional<std::string> entry = nextEntry();
        ASSERT_TRUE(entry.has_value()) << c.requestLine;
        const auto fields = splitEntry(*entry);
        ASSERT_TRUE(fields.has_value()) << *entry;
        EXPECT_EQ(fields->first, c.status) << *entry;
        EXPECT_EQ(fields->second, std::string(c.tail) + "\n") << *entry;
    }
    EXPECT_FALSE(nextEntry(std::chrono::milliseconds(0)).has_value());
}

TEST_F(AccessLogTest, NoEntryForAnswersOutsideTheChain) {
    constexpr std::string_view requests[] = {
        "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",                   // answered by the transport
        "GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n",  // rejected expectation
        "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n",                // trailing-slash redirect
        "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",         // malformed head
    };
    for (std::string_view request : requests) {
        testing::RawClient client(server_->port());
        client.send(request);
        EXPECT_FALSE(client.readResponse().empty()) << request;
        // An entry is written before the response is finished, so it would be here by now.
        EXPECT_FALSE(nextEntry(std::chrono::milliseconds(0)).has_value()) << request;
    }
}

// The latency of an entry in nanoseconds, read from its duration text.
std::int64_t latencyOf(const std::string& entry) {
    static const std::regex latency(R"(\| +([0-9.]+)(ns|µs|ms|s) \|)");
    std::smatch match;
    if (!std::regex_search(entry, match, latency)) {
        return -1;
    }
    const double scale = match[2] == "ns"   ? 1
                         : match[2] == "µs" ? 1e3
                         : match[2] == "ms" ? 1e6
                                            : 1e9;
    return static_cast<std::int64_t>(std::stod(match[1].str()) * scale);
}

// An answer that its client reads slowly is sent after the handler has returned; its entry waits
// for the last byte, and its latency covers the sending. The entry of the request pipelined behind
// it comes after it.
TEST_F(AccessLogTest, AnEntryWaitsForTheLastByteOfItsAnswer) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string content(2 << 20, 'z');
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(std::fflush(file), 0);
    pipeline::AccessLoggerConfig config;
    config.outputFd = sink_[1];
    config.term = "dumb";
    pipeline::Router router;
    router.attachGlobalHandlers({pipeline::makeAccessLogger(config)});
    const Handler files{[&](RequestContext& context) {
                            if (context.request().path != "/large") {
                                (void)context.response().writeBody("ok");
                                return;
                            }
                            context.response().headerMap().set("Content-Length",
                                                               std::to_string(content.size()));
                            (void)context.response().writeFileRange(
                                ::fileno(file), 0, static_cast<std::int64_t>(content.size()));
                        },
                        "files"};
    router.registerRoute("GET", "/*filepath", {files});
    testing::TestServer server(router);

    testing::RawClient reader(server.port(), "127.0.0.1", true);
    reader.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client reads nothing for a while: the answer waits, and so does its entry.
    constexpr auto unread = std::chrono::milliseconds(300);
    std::this_thread::sleep_for(unread);
    EXPECT_FALSE(nextEntry(std::chrono::milliseconds(0)).has_value());
    const testing::ParsedResponse large =
        testing::parseResponse(reader.readResponse(false, std::chrono::seconds(30)));
    EXPECT_TRUE(large.status() == 200 && large.body == content) << large.body.size();
    EXPECT_EQ(testing::parseResponse(reader.readResponse()).body, "ok");

    const std::optional<std::string> first = nextEntry();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find("\"/large\""), std::string::npos) << *first;
    EXPECT_GE(latencyOf(*first), std::chrono::nanoseconds(unread).count()) << *first;
    const std::optional<std::string> second = nextEntry();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->find("\"/small\""), std::string::npos) << *second;
    std::fclose(file);
}

// The real binary, with standard output on a pipe: plain entries on standard output.
using BinaryAccessLog = testing::BinaryFixture;

TEST_F(BinaryAccessLog, EntriesGoToStandardOutputWithoutColourOnAPipe) {
    testing::ChildProcess depot(DEPOT_BINARY, directory_,
                                testing::environmentWith({"DEPOT_MODE=release", "TERM=xterm"}));
    ASSERT_TRUE(testing::waitUntilListening(8080));
    testing::RawClient client(8080);
    client.send("GET /missing%20file?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    const int status = testing::parseResponse(client.readResponse()).status();

    const std::string output = depot.waitForOutput("\n");
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
    const auto fields = splitEntry(output);
    ASSERT_TRUE(fields.has_value()) << output;
    EXPECT_EQ(fields->first, status);
    EXPECT_EQ(fields->second, "      127.0.0.1 | GET      \"/missing file?x=1\"\n");
}

}  // namespace
}  // namespace depot
