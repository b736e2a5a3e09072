#include "pipeline/request_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pipeline/router.hpp"
#include "support/allocated_bytes.hpp"
#include "support/memory_connection.hpp"
#include "support/run_mode.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::pipeline {
namespace {

class RequestContextTest : public ::testing::Test {
protected:
    RequestContextTest() : response_(request_, io_), context_(router_) {
        support::setRunModeForTesting(support::RunMode::test);
        request_.method = "GET";
        context_.reset(request_, response_);
    }
    Router router_;
    transport::TransportRequest request_;
    testing::MemoryConnection io_;
    transport::TransportResponse response_;
    RequestContext context_;
};

TEST_F(RequestContextTest, PeerAndClientAddress) {
    struct Case {
        std::string_view remote;
        std::string_view peer;
        std::string_view client;
    };
    const Case cases[] = {
        {"192.0.2.1:1234", "192.0.2.1", "192.0.2.1"},
        {"[::1]:80", "::1", "::1"},
        {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", "10.0.0.1"},
        {"[2001:DB8:0:0:0:0:0:1]:80", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"[::0.1.0.2]:80", "::0.1.0.2", "::1:2"},  // IPv4-compatible: hex, not dotted
        {"[fe80::1%eth0]:80", "fe80::1%eth0", ""},
        {" 192.0.2.1:1 ", "192.0.2.1", "192.0.2.1"},
        {"no-port", "", ""},
        {"host.example:80", "host.example", ""},
        {"0.0.0.0:1", "0.0.0.0", "0.0.0.0"},
        {"01.2.3.4:1", "01.2.3.4", ""},
        {"1.2.3.256:1", "1.2.3.256", ""},
        {"1.2.3:1", "1.2.3", ""},
    };
    for (const Case& c : cases) {
        request_.remoteAddress = c.remote;
        EXPECT_EQ(context_.peerAddress(), c.peer) << c.remote;
        EXPECT_EQ(context_.clientAddress(), c.client) << c.remote;
    }
}

TEST_F(RequestContextTest, ForwardingHeadersOnlyBehindTrustedProxies) {
    request_.remoteAddress = "10.0.0.1:5000";
    request_.headers.add("X-Forwarded-For", "203.0.113.9, 10.0.0.7");
    request_.headers.add("X-Real-Ip", "198.51.100.3");
    EXPECT_EQ(context_.clientAddress(), "10.0.0.1");  // nobody is trusted

    router_.trustedProxies = {IpNetwork{{10, 0, 0, 0}, 8}};
    EXPECT_EQ(context_.clientAddress(), "203.0.113.9");
    request_.headers.set("X-Forwarded-For", "bogus, 10.0.0.7");
    EXPECT_EQ(context_.clientAddress(), "198.51.100.3");
    router_.ForwardedByClientIP = false;
    EXPECT_EQ(context_.clientAddress(), "10.0.0.1");
}

TEST_F(RequestContextTest, StatusIsFixedOnceCommitted) {
    ResponseState& response = context_.response();
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.bodySize(), -1);
    response.setStatus(0);
    response.setStatus(404);
    EXPECT_EQ(response.status(), 404);
    EXPECT_EQ(response.writeBody("abc").count, 3U);
    EXPECT_TRUE(response.isWritten());
    response.setStatus(500);
    EXPECT_EQ(response.status(), 404);
    EXPECT_EQ(response.bodySize(), 3);
}

TEST_F(RequestContextTest, ResponseHeadersAndErrors) {
    context_.setResponseHeader("x-thing", "1");
    EXPECT_EQ(context_.response().headerMap().get("X-Thing"), "1");
    context_.setResponseHeader("X-Thing", "");
    EXPECT_FALSE(context_.response().headerMap().has("X-Thing"));

    EXPECT_THROW(context_.addError(nullptr), std::logic_error);
    context_.addError(std::make_exception_ptr(std::runtime_error("first")));
    ErrorEntry entry;
    entry.Err = "second";
    entry.Meta = "detail";
    context_.addError(std::make_exception_ptr(entry));
    EXPECT_EQ(context_.errors().formatErrors(),
              "Error #01: first\nError #02: second\n     Meta: detail\n");
}

// Contexts wait in the router's pool for the next request; one that a long path has passed through
// goes back without the storage the path grew, or the pool would keep it for good (one such path
// for each request that was in flight at once).
TEST(RouterContextPool, AContextGoesBackWithoutTheStorageOfALongPath) {
    support::setRunModeForTesting(support::RunMode::test);
    Router router;
    router.registerRoute("GET", "/*filepath", {Handler{[](RequestContext&) {}, "noop"}});
    const auto serve = [&router](std::string path) {
        transport::TransportRequest request;
        request.method = "GET";
        request.path = std::move(path);
        testing::MemoryConnection io;
        transport::TransportResponse response(request, io);
        router.dispatch(request, response);
    };
    serve("/a");  // the pool now holds a context
    const std::size_t baseline = testing::allocatedBytes();
    serve("/" + std::string(std::size_t{1} << 20, 'a'));
    EXPECT_LE(testing::allocatedBytes(), baseline + 64 * 1024);
}

// A burst of requests in flight at once takes a context each; once they are answered the pool keeps
// a few and frees the rest. Here each request dispatches the next from inside its handler, so that
// all of them hold their contexts at the same time.
TEST(RouterContextPool, ABurstLeavesOnlyAFewContextsPooled) {
    support::setRunModeForTesting(support::RunMode::test);
    Router router;
    int depth = 0;
    const auto serve = [&router] {
        transport::TransportRequest request;
        request.method = "GET";
        request.path = "/a";
        testing::MemoryConnection io;
        transport::TransportResponse response(request, io);
        router.dispatch(request, response);
    };
    const auto nest = [&](RequestContext&) {
        if (depth > 0) {
            --depth;
            serve();
        }
    };
    router.registerRoute("GET", "/*filepath", {Handler{nest, "nest"}});
    const auto burst = [&](int requests) {
        depth = requests - 1;
        serve();
    };
    burst(64);  // fills the pool to what it keeps
    const std::size_t baseline = testing::allocatedBytes();
    burst(2000);
    EXPECT_LE(testing::allocatedBytes(), baseline + 16 * 1024);
}

}  // namespace
}  // namespace depot::pipeline
