// Routing, the handler chain and the router's own answers, with recording test handlers.
#include "pipeline/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/request_context.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"
#include "transport/transport_request.hpp"

namespace depot {
namespace {

using pipeline::Handler;
using pipeline::RequestContext;
using testing::maskDate;

// A router with one global handler that records what it saw, and a catch-all GET route that
// echoes its parameter.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        support::setRunModeForTesting(support::RunMode::test);
        router_.attachGlobalHandlers({Handler{[this](RequestContext& context) {
                                                  context.advance();
                                                  seen_.push_back(
                                                      context.request().method + " " +
                                                      std::to_string(context.response().status()));
                                              },
                                              "recorder"}});
        const Handler echo{[](RequestContext& context) {
                               context.response().headerMap().set("Content-Type", "text/plain");
                               (void)context.response().writeBody(context.routeParam("filepath"));
                           },
                           "echo"};
        router_.registerRoute("GET", "/*filepath", {echo});
        router_.registerRoute("HEAD", "/*filepath", {echo});
        server_ = std::make_unique<testing::TestServer>(router_);
    }
    std::string exchange(std::string_view request) {
        return maskDate(testing::exchange(server_->port(), request));
    }

    pipeline::Router router_;
    std::vector<std::string> seen_;
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(RouterTest, CatchAllReceivesTheDecodedPathUnchanged) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/"},         {"/a/../b.html", "/a/../b.html"},
        {"//x", "//x"},     {"/a%20b.html", "/a b.html"},
        {"/a%2Fb", "/a/b"},
    };
    for (const auto& [target, param] : cases) {
        const std::string response = exchange("GET " + std::string(target) +
                                              " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(testing::parseResponse(response).body, param) << target;
    }
}

TEST_F(RouterTest, RequestsWithoutARouteGetTheDefault404AfterTheGlobalHandlers) {
    for (const char* head :
         {"POST /x HTTP/1.1", "get / HTTP/1.1", "GET * HTTP/1.1", "DELETE / HTTP/1.1"}) {
        seen_.clear();
        EXPECT_EQ(exchange(std::string(head) + "\r\nHost: h\r\nConnection: close\r\n\r\n"),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: "
                  "<date>\r\nContent-Length: 18\r\n"
                  "Connection: close\r\n\r\n404 page not found")
            << head;
        ASSERT_EQ(seen_.size(), 1U) << head;
        EXPECT_TRUE(seen_[0].ends_with(" 404")) << seen_[0];
    }
}

TEST_F(RouterTest, EmptyPathIsRedirectedWithoutRunningHandlers) {
    EXPECT_EQ(exchange("GET http://h.example HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; "
              "charset=utf-8\r\nLocation: http://h.example/\r\n"
              "Date: <date>\r\nContent-Length: 52\r\nConnection: close\r\n\r\n"
              "<a href=\"http://h.example/\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(exchange("GET http://h.example?q=%22x HTTP/1.1\r\nHost: other\r\nX-Forwarded-Prefix: "
                       "//api/./v1/\xff<x>\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Location: http://h.example/api/v1/x?q=%22x\r\nDate: <date>\r\nContent-Length: "
              "67\r\nConnection: close\r\n\r\n"
              "<a href=\"http://h.example/api/v1/x?q=%22x\">Moved Permanently</a>.\n\n");
    // Credentials in the target are never repeated (RFC 9110 4.2.4).
    EXPECT_EQ(exchange("GET http://user:secret@example.test:81 HTTP/1.1\r\nHost: "
                       "other\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; "
              "charset=utf-8\r\nLocation: http://example.test:81/\r\n"
              "Date: <date>\r\nContent-Length: 58\r\nConnection: close\r\n\r\n"
              "<a href=\"http://example.test:81/\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(
        exchange("HEAD http://h.example HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n"),
        "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
        "http://h.example/\r\n"
        "Date: <date>\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(seen_.empty());
}

// Handlers run in order, nest through advance, and stop at halt; restartChain switches chains.
TEST(RouterChain, AdvanceHaltAndRestart) {
    support::setRunModeForTesting(support::RunMode::test);
    std::string trace;
    static const pipeline::HandlerChain empty;
    pipeline::Router router;
    const auto step = [&trace](std::string name,
                               std::function<void(RequestContext&)> body = nullptr) {
        return Handler{[&trace, name, body](RequestContext& context) {
                           trace += name + "(";
                           if (body) {
                               body(context);
                           }
                           trace += ")";
                       },
                       name};
    };
    router.attachGlobalHandlers({step("a", [](RequestContext& c) { c.advance(); }), step("b")});
    router.registerRoute("GET", "/*p",
                         {step("c",
                               [](RequestContext& c) {
                                   if (c.routeParam("p") == "/halt") {
                                       c.haltWithStatus(204);
                                   } else if (c.routeParam("p") == "/restart") {
                                       c.restartChain(empty);
                                       c.response().setStatus(404);
                                   }
                               }),
                          step("d")});
    testing::TestServer server(router);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/go", "a(b()c()d())"}, {"/halt", "a(b()c())"}, {"/restart", "a(b()c())"}};
    for (const auto& [path, expected] : cases) {
        trace.clear();
        const std::string response = testing::exchange(
            server.port(),
            "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(trace, expected) << path;
        if (path == "/halt") {
            EXPECT_EQ(testing::parseResponse(response).status(), 204);
        }
        if (path == "/restart") {
            EXPECT_EQ(testing::parseResponse(response).status(), 404);
            EXPECT_EQ(testing::parseResponse(response).body, "");
        }
    }
}

TEST(RouterAssembly, RefusalsAreFatal) {
    support::setRunModeForTesting(support::RunMode::test);
    const Handler noop{[](RequestContext&) {}, "noop"};
    EXPECT_EXIT(
        {
            pipeline::Router router;
            router.attachGlobalHandlers(std::vector<Handler>(63, noop));
        },
        ::testing::ExitedWithCode(2), "^panic: too many handlers\n");
    EXPECT_EXIT(
        {
            pipeline::Router router;
            router.attachGlobalHandlers(std::vector<Handler>(60, noop));
            router.registerRoute("GET", "/*p", std::vector<Handler>(3, noop));
        },
        ::testing::ExitedWithCode(2), "^panic: too many handlers\n");
    EXPECT_EXIT(
        {
            pipeline::Router router;
            router.registerRoute("", "/*p", {noop});
        },
        ::testing::ExitedWithCode(2), "^panic: HTTP method can not be empty\n");
    EXPECT_EXIT(
        {
            pipeline::Router router;
            router.registerRoute("GET", "/*p", {});
        },
        ::testing::ExitedWithCode(2), "^panic: there must be at least one handler\n");
    EXPECT_EXIT(
        {
            pipeline::Router router;
            router.mountStatic("/:x", "./web");
        },
        ::testing::ExitedWithCode(2),
        "^panic: URL parameters can not be used when serving a static folder\n");
}

}  // namespace
}  // namespace depot
