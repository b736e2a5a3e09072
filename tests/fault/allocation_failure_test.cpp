// Allocations that fail while a connection is served, on the loop that serves it: the connection
// ends (or is answered), and the server goes on serving every other client.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "app/server_assembly.hpp"
#include "failing_allocator.hpp"
#include "support/descriptor_text.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"
#include "transport/request_handler.hpp"
#include "transport/transport_request.hpp"

namespace depot {
namespace {

using testing::RawClient;
using testing::readFromStart;
using testing::TestServer;

// Passes every request to the router; a request that carries the marker field first arms the
// planned failures on the thread of the loop that serves it.
class MarkingHandler final : public transport::RequestHandler {
public:
    explicit MarkingHandler(transport::RequestHandler& next) : next_(next) {}
    void dispatch(transport::TransportRequest& request,
                  transport::TransportResponse& response) override {
        if (request.headers.has("X-Fail-Allocations")) {
            testing::armAllocationFailuresOnThisThread();
        }
        next_.dispatch(request, response);
    }

private:
    transport::RequestHandler& next_;
};

constexpr std::string_view pageText = "hello";

// A site of one small page, served by the program's own assembly of the router.
class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        support::setRunModeForTesting(support::RunMode::test);
        root_ = ::testing::TempDir() + "allocation_failure_XXXXXX";
        ASSERT_NE(::mkdtemp(root_.data()), nullptr);
        std::ofstream(root_ + "/page.txt") << pageText;
        router_ = app::assembleRouter(root_);
        marking_ = std::make_unique<MarkingHandler>(*router_);
        server_ = std::make_unique<TestServer>(*marking_);
    }

    void TearDown() override {
        (void)testing::disarmAllocationFailures();
        server_.reset();
        std::remove((root_ + "/page.txt").c_str());
        ::rmdir(root_.c_str());
    }

    [[nodiscard]] int port() const { return server_->port(); }

    std::string root_;
    std::unique_ptr<pipeline::Router> router_;
    std::unique_ptr<MarkingHandler> marking_;
    std::unique_ptr<TestServer> server_;
};

constexpr std::string_view pageRequest = "GET /page.txt HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view markedRequest =
    "GET /page.txt HTTP/1.1\r\nHost: a\r\nX-Fail-Allocations: 1\r\nConnection: close\r\n\r\n";
constexpr std::string_view closingRequest =
    "GET /page.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// The page, answered whole on `client`.
void expectPage(RawClient& client) {
    client.send(pageRequest);
    const testing::ParsedResponse answer = testing::parseResponse(client.readResponse());
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, pageText);
}

// Sends `request`, which asks to close, and expects the connection to end within the time limit,
// with an answer or without one, but never with anything else.
void expectEnds(int port, std::string_view request) {
    RawClient client(port);
    client.send(request);
    EXPECT_TRUE(client.peerClosed()) << "the connection neither ended nor was answered";
    const std::string bytes = client.readUntilClosed();
    EXPECT_TRUE(bytes.empty() || bytes.starts_with("HTTP/1.1 ")) << bytes;
}

// Every allocation of the loop's thread is failed in turn, from the marked request's dispatch on
// (through the handlers, the failure report, the transport's log line, the end of the connection)
// to the next connection that the loop accepts and serves: one failure, a few in a row, or all of
// them from there on. Each time the two connections end, and an idle connection of the same loop
// and a new one are served as before.
TEST_F(AllocationFailure, EndsOnlyTheConnectionWhoseAllocationFailed) {
    RawClient idle(port());
    expectPage(idle);
    constexpr std::array<std::size_t, 3> failuresInARow = {1, 3, 0};  // 0: all from there on
    for (const std::size_t count : failuresInARow) {
        for (std::size_t skip = 0;; ++skip) {
            SCOPED_TRACE("allocations failed from " + std::to_string(skip) + ", " +
                         (count == 0 ? std::string("all") : std::to_string(count)) + " in a row");
            testing::planAllocationFailures({skip, count});
            expectEnds(port(), markedRequest);
            expectEnds(port(), closingRequest);
            const std::size_t failed = testing::disarmAllocationFailures();
            expectPage(idle);
            RawClient fresh(port());
            expectPage(fresh);
            if (failed == 0 || ::testing::Test::HasFailure()) {
                break;  // past the last allocation of the two connections
            }
            ASSERT_LT(skip, 5000U) << "more allocations than two requests can take";
        }
    }
}

// With no memory at all, the failure that escapes the handlers still gets its log line: composed
// from what is at hand, without the trace that could not be made.
TEST_F(AllocationFailure, LogLineOfAFailureNeedsNoMemory) {
    const int captured = ::memfd_create("stderr", 0);
    ASSERT_GE(captured, 0);
    const int saved = ::dup(2);
    ::dup2(captured, 2);
    testing::planAllocationFailures({0, 0});
    expectEnds(port(), markedRequest);
    (void)testing::disarmAllocationFailures();
    ::dup2(saved, 2);
    ::close(saved);
    const std::string errors = readFromStart(captured);
    ::close(captured);
    EXPECT_TRUE(std::regex_search(
        errors, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving )"
                           R"(127\.0\.0\.1:\d+: std::bad_alloc\n)")))
        << errors;
}

}  // namespace
}  // namespace depot
