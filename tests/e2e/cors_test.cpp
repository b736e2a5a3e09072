// Cross-origin answers over real loopback sockets: the CORS handler in front of a marker handler
// that shows whether the rest of the chain ran, and the assembled program's router.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server_assembly.hpp"
#include "pipeline/global_handlers/cors_handler.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/router.hpp"
#include "support/test_server.hpp"
#include "transport/transport_request.hpp"

namespace depot::testing {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The CORS lines of a response (Access-Control-* and Vary), in the order they came.
Lines corsLines(const ParsedResponse& response) {
    // Names are compared case-sensitively, and repeated fields stay separate entries, so a
    // response with three Vary lines yields three pairs.
    Lines lines;
    for (const auto& [name, value] : response.headers) {
        if (name.starts_with("Access-Control-") || name == "Vary") {
            lines.emplace_back(name, value);
        }
    }
    return lines;
}

// `lines` in the order the head sends them: fields sorted by name, values of a field in order.
Lines onTheWire(Lines lines) {
    // The sort must be stable: the preflight of a listed origin carries three Vary lines, and
    // comparing only the names has to leave their values in the order given.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return lines;
}

// Expected on a non-preflight cross-origin answer under the fixed policy. Sorting moves
// Allow-Origin ahead of Expose-Headers, so the entries can be listed here in any order. There is
// no Vary entry, so a stray Vary line would fail the comparison.
const Lines normalSet = onTheWire({
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Expose-Headers", "Content-Length"},
    {"Access-Control-Allow-Origin", "*"},
});
// Expected on a preflight under the fixed policy. After sorting, the order is Credentials,
// Headers, Methods, Origin, then Max-Age.
const Lines preflightSet = onTheWire({
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS"},
    {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept"},
    {"Access-Control-Max-Age", "0"},
    {"Access-Control-Allow-Origin", "*"},
});

constexpr std::string_view markerBody = "marker ran";
constexpr std::string_view notFoundBody = "404 page not found";

// A router with the CORS handler of `policy` as its only global handler and a marker handler for
// "GET" and "HEAD" on every path.
std::unique_ptr<pipeline::Router> markerRouter(const pipeline::CorsPolicy& policy) {
    // The caller owns the router and must keep it alive while a TestServer built on it is in use.
    auto router = std::make_unique<pipeline::Router>();
    router->attachGlobalHandlers({pipeline::makeCorsHandler(policy)});
    const pipeline::Handler marker{[](pipeline::RequestContext& context) {
                                       // The body is written for HEAD as well, yet the client must
                                       // see none; the cross-origin HEAD case relies on this by
                                       // expecting 200 with an empty body.
                                       static_cast<void>(context.response().writeBody(markerBody));
                                   },
                                   "marker"};
    // No other method gets a route, so POST, DELETE, OPTIONS and lower-case "options" end in 404
    // unless the CORS handler answers first.
    router->registerRoute("GET", "/*filepath", {marker});
    router->registerRoute("HEAD", "/*filepath", {marker});
    return router;
}

// One request on a fresh connection; `origins` go out as "Origin" lines in order.
ParsedResponse ask(int port,
                   std::string_view method,
                   std::string_view path,
                   const std::vector<std::string>& origins,
                   std::string_view extraLines = {}) {
    // The method goes out exactly as given, which is what lets a test send "options" in lower
    // case.
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // An empty list sends no Origin line at all, while a list holding one empty string sends the
    // line with an empty value.
    for (const std::string& origin : origins) {
        request += "Origin: " + origin + "\r\n";
    }
    // Extra lines are pasted in unchanged, so each must bring its own CRLF or it would run into
    // the Connection line.
    request += extraLines;
    request += "Connection: close\r\n\r\n";
    return parseResponse(depot::testing::exchange(port, request));
}

TEST(CorsOverSockets, FixedPolicyAnswersEachKindOfRequest) {
    // Declared before the server so that it is destroyed after it.
    const auto router = markerRouter(app::fixedCorsPolicy());
    TestServer server(*router);
    // The port is known only once the server exists. This value matches the Host line that `ask`
    // sends, which makes it the server's own origin.
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());

    // One request to /x and its full expected answer; an empty `cors` means that no
    // Access-Control-* or Vary line may appear.
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> origins;
        std::string extraLines;
        int status;
        std::string_view body;
        Lines cors;
    };
    const Case cases[] = {
        {"no Origin", "GET", {}, "", 200, markerBody, {}},
        {"empty Origin", "GET", {""}, "", 200, markerBody, {}},
        {"own origin", "GET", {own}, "", 200, markerBody, {}},
        {"own origin over https",
         "GET",
         {"https://127.0.0.1:" + std::to_string(server.port())},
         "",
         200,
         markerBody,
         {}},
        {"own origin without the port",
         "GET",
         {"http://127.0.0.1"},
         "",
         200,
         markerBody,
         normalSet},
        {"OPTIONS without Origin is no preflight", "OPTIONS", {}, "", 404, notFoundBody, {}},
        {"OPTIONS from the own origin", "OPTIONS", {own}, "", 404, notFoundBody, {}},
        {"cross-origin GET", "GET", {"http://other.test"}, "", 200, markerBody, normalSet},
        {"cross-origin HEAD", "HEAD", {"null"}, "", 200, "", normalSet},
        {"only the first Origin counts",
         "GET",
         {own, "http://other.test"},
         "",
         200,
         markerBody,
         {}},
        {"preflight", "OPTIONS", {"http://other.test"}, "", 204, "", preflightSet},
        {"preflight with request method and headers",
         "OPTIONS",
         {"http://other.test"},
         "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: X-Any\r\n",
         204,
         "",
         preflightSet},
        {"cross-origin POST", "POST", {"http://other.test"}, "", 404, notFoundBody, normalSet},
        {"cross-origin DELETE", "DELETE", {"http://other.test"}, "", 404, notFoundBody, normalSet},
        {"lower-case options", "options", {"http://other.test"}, "", 404, notFoundBody, normalSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedResponse response = ask(server.port(), c.method, "/x", c.origins, c.extraLines);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(corsLines(response), c.cors);
        if (c.status == 404) {
            EXPECT_EQ(response.header("Content-Type"), "text/plain");
        }
    }
}

TEST(CorsOverSockets, ListedOriginsAreEchoedAndOthersEndWith403) {
    pipeline::CorsPolicy policy;
    policy.AllowOrigins = {"http://app.test"};
    // The context reaches the callback: origins from elsewhere pass on /open only.
    policy.AllowOriginWithContextFunc = [](pipeline::RequestContext& context, std::string_view) {
        // False for /x, so the grants on that path can come only from the `AllowOrigins` list.
        return context.request().path == "/open";
    };
    const auto router = markerRouter(policy);
    TestServer server(*router);

    const ParsedResponse listed = ask(server.port(), "GET", "/x", {"http://app.test"});
    EXPECT_EQ(listed.status(), 200);
    EXPECT_EQ(listed.body, markerBody);
    // A listed origin is echoed instead of "*", so the answer varies by origin and says so in
    // Vary.
    EXPECT_EQ(corsLines(listed),
              onTheWire({{"Access-Control-Allow-Origin", "http://app.test"}, {"Vary", "Origin"}}));

    const ParsedResponse preflight = ask(server.port(), "OPTIONS", "/x", {"http://app.test"});
    EXPECT_EQ(preflight.status(), 204);
    EXPECT_EQ(corsLines(preflight), onTheWire({{"Access-Control-Allow-Origin", "http://app.test"},
                                               {"Vary", "Origin"},
                                               {"Vary", "Access-Control-Request-Method"},
                                               {"Vary", "Access-Control-Request-Headers"}}));

    // This origin is not in the list; only the callback, seeing the path /open, lets it through.
    const ParsedResponse open = ask(server.port(), "GET", "/open", {"http://else.test"});
    EXPECT_EQ(open.status(), 200);
    EXPECT_EQ(open.header("Access-Control-Allow-Origin"), "http://else.test");

    // A refusal ends the request: no CORS header, no body, the marker never runs.
    for (const char* method : {"GET", "OPTIONS", "POST"}) {
        SCOPED_TRACE(method);
        // GET would otherwise return the marker body and POST a 404, so an empty 403 for both
        // shows that the origin is judged before any route handler runs.
        const ParsedResponse refused = ask(server.port(), method, "/closed", {"http://else.test"});
        EXPECT_EQ(refused.status(), 403);
        EXPECT_EQ(refused.body, "");
        EXPECT_EQ(corsLines(refused), Lines{});
    }
}

TEST(CorsOverSockets, AssembledServerAnswersPreflightsItself) {
    // An empty static root: whatever reaches the file handler would be 404.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("depot-cors-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    const auto router = app::assembleRouter(root.string());
    TestServer server(*router);

    // The file does not exist, so 204 instead of 404 shows that the preflight was answered before
    // any file lookup.
    const ParsedResponse preflight =
        ask(server.port(), "OPTIONS", "/missing.html", {"https://site.test"});
    EXPECT_EQ(preflight.status(), 204);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(corsLines(preflight), preflightSet);

    const ParsedResponse post = ask(server.port(), "POST", "/missing.html", {"https://site.test"});
    EXPECT_EQ(post.status(), 404);
    EXPECT_EQ(post.body, notFoundBody);
    EXPECT_EQ(corsLines(post), normalSet);

    // Here the CORS lines must survive on a 404 for a GET of a file that is missing from the root.
    const ParsedResponse get = ask(server.port(), "GET", "/missing.html", {"https://site.test"});
    EXPECT_EQ(get.status(), 404);
    EXPECT_EQ(corsLines(get), normalSet);

    // Failed EXPECT checks do not leave the test, so the directory is removed after them too.
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace depot::testing
