#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline/global_handlers/recovery_handler.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/router.hpp"
#include "support/child_process.hpp"
#include "support/descriptor_text.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"
#include "transport/transport_request.hpp"

namespace depot {
namespace {

using pipeline::RequestContext;
using testing::RawClient;
using testing::readFromStart;
using testing::TestServer;

// What the first handler of the chain saw once the rest had returned, as the access log sees it.
struct Outcome {
    int status = 0;
    std::string errors;
};

class OutcomeLog {
public:
    void add(Outcome outcome) {
        const std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        added_.notify_all();
    }
    // Waits (bounded) until `count` outcomes are there and returns them.
    std::vector<Outcome> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        added_.wait_for(lock, std::chrono::seconds(10), [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<Outcome> outcomes_;  // guarded by mutex_
};

// The handler behind the recovery step: its behaviour is chosen by the request path.
void serveTestPath(RequestContext& context) {
    const std::string& path = context.request().path;
    if (path == "/ok") {
        static_cast<void>(context.response().writeBody("fine"));
        return;
    }
    context.setResponseHeader("X-Set-Before", "yes");
    if (path == "/before") {
        throw std::runtime_error("failed before the head");
    }
    if (path == "/after") {
        static_cast<void>(context.response().writeBody("partial"));
        context.response().flush();
        throw std::runtime_error("failed after the head");
    }
    if (path == "/broken") {
        throw std::system_error(EPIPE, std::system_category(), "write");
    }
    if (path == "/stream") {
        // Writes until the client has gone, as a long download would; bounded for a client that
        // never goes.
        const std::string chunk(16384, 'x');
        for (int i = 0; i < 10000; ++i) {
            const transport::WriteResult result = context.response().writeBody(chunk);
            context.response().flush();
            if (result.error) {
                throw std::system_error(result.error);
            }
        }
    }
}

// A server whose chain is: outcome probe, failure recovery (reports into a memory file), handler.
class RecoveryTest : public ::testing::Test {
protected:
    RecoveryTest() {
        reports_ = ::memfd_create("reports", MFD_CLOEXEC);
        if (reports_ < 0) {
            throw std::system_error(errno, std::system_category(), "memfd_create");
        }
        pipeline::Handler probe{
            [this](RequestContext& context) {
                context.advance();
                outcomes_.add({context.response().status(), context.errors().formatErrors()});
            },
            "probe"};
        router_.attachGlobalHandlers({probe, pipeline::makeRecoveryHandler(reports_)});
        router_.registerRoute("GET", "/*path", {pipeline::Handler{serveTestPath, "serveTestPath"}});
        server_ = std::make_unique<TestServer>(router_);
    }
    ~RecoveryTest() override {
        server_.reset();
        ::close(reports_);
    }

    [[nodiscard]] std::string request(std::string_view path,
                                      std::string_view extraFields = "") const {
        return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: depot.test\r\n" +
               std::string(extraFields) + "\r\n";
    }

    // First, so that the router is built in test mode and every test leaves test mode behind.
    struct TestMode {
        TestMode() { support::setRunModeForTesting(support::RunMode::test); }
        ~TestMode() { support::setRunModeForTesting(support::RunMode::test); }
    } mode_;
    int reports_ = -1;
    OutcomeLog outcomes_;
    pipeline::Router router_;
    std::unique_ptr<TestServer> server_;
};

// One report cut into its parts. Checks the writer's prefix, the reset sequence and the final line
// feed on the way.
struct Report {
    std::string text;  // between the writer's prefix and the reset sequence
    std::string rest;  // after the report's final line feed
};

Report takeReport(std::string_view written) {
    static const std::regex writerDateTime("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
    constexpr std::string_view red = "\n\n\x1b[31m";
    constexpr std::string_view resetAndEnd = "\x1b[0m\n";
    EXPECT_TRUE(written.starts_with(red)) << written;
    const std::string dateTime(written.substr(red.size(), 20));
    EXPECT_TRUE(std::regex_match(dateTime, writerDateTime)) << dateTime;
    const std::size_t end = written.find(resetAndEnd);
    if (!written.starts_with(red) || end == std::string_view::npos) {
        ADD_FAILURE() << "no whole report in: " << written;
        return {};
    }
    return {std::string(written.substr(red.size() + 20, end - red.size() - 20)),
            std::string(written.substr(end + resetAndEnd.size()))};
}

// Splits off the first line of `text` (without its line feed).
std::string takeLine(std::string& text) {
    const std::size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
    return line;
}

struct TraceFrame {
    std::string position;  // "file:line (0xaddress)"
    std::string source;    // "function: source line", or empty when the file was not read
};

// Parses the stack trace at the end of a report, checking the form of every line.
std::vector<TraceFrame> parseTrace(std::string trace) {
    static const std::regex position("[^\t\n]+:\\d+ \\(0x[0-9a-f]+\\)");
    std::vector<TraceFrame> frames;
    while (!trace.empty()) {
        std::string line = takeLine(trace);
        if (line.starts_with('\t')) {
            EXPECT_FALSE(frames.empty() || !frames.back().source.empty()) << line;
            EXPECT_NE(line.find(": "), std::string::npos) << line;
            if (!frames.empty()) {
                frames.back().source = line.substr(1);
            }
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, position)) << line;
        frames.push_back({line, {}});
    }
    return frames;
}

// The frames that must be there and the ones that must not: the trace starts at the throw in
// this file, leaves out the recovery step and the throw machinery, and goes on outward past the
// step (to the probe, which called advance).
void expectTraceOfThrow(const std::vector<TraceFrame>& frames, std::string_view throwText) {
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().position.find("tests/e2e/recovery_test.cpp:"), std::string::npos)
        << frames.front().position;
    EXPECT_NE(frames.front().source.find("serveTestPath"), std::string::npos);
    EXPECT_NE(frames.front().source.find(throwText), std::string::npos) << frames.front().source;
    bool probeSeen = false;
    for (const TraceFrame& frame : frames) {
        EXPECT_EQ(frame.source.find("RecoveryHandler::operator()"), std::string::npos)
            << frame.source;
        EXPECT_EQ(frame.source.find("RecoveryHandler::recover"), std::string::npos) << frame.source;
        EXPECT_EQ(frame.source.find("__cxa_throw"), std::string::npos) << frame.source;
        EXPECT_EQ(frame.source.find("recordThrow"), std::string::npos) << frame.source;
        probeSeen = probeSeen || (frame.position.find("recovery_test.cpp:") != std::string::npos &&
                                  frame.source.ends_with(": context.advance();"));
    }
    EXPECT_TRUE(probeSeen);
}

TEST_F(RecoveryTest, FailureBeforeTheHeadIsAnswered500AndTheConnectionCarriesOn) {
    RawClient client(server_->port());
    client.send(request("/before"));
    const testing::ParsedResponse failed = testing::parseResponse(client.readResponse());
    EXPECT_EQ(failed.status(), 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(failed.header("X-Set-Before"), "yes");

    client.send(request("/ok"));
    const testing::ParsedResponse next = testing::parseResponse(client.readResponse());
    EXPECT_EQ(next.status(), 200);
    EXPECT_EQ(next.body, "fine");

    const std::vector<Outcome> outcomes = outcomes_.waitFor(2);
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(outcomes[0].status, 500);
    EXPECT_EQ(outcomes[0].errors, "");
    EXPECT_EQ(outcomes[1].status, 200);

    // The short form, in test mode: no request dump.
    Report report = takeReport(readFromStart(reports_));
    EXPECT_EQ(report.rest, "") << "one report only";
    static const std::regex heading(
        "\\[Recovery\\] \\d{4}/\\d{2}/\\d{2} - \\d{2}:\\d{2}:\\d{2} panic recovered:");
    EXPECT_TRUE(std::regex_match(takeLine(report.text), heading));
    EXPECT_EQ(takeLine(report.text), "failed before the head");
    expectTraceOfThrow(parseTrace(report.text),
                       "throw std::runtime_error(\"failed before the head\");");
}

TEST_F(RecoveryTest, FailureAfterTheHeadKeepsTheStatusAndWarnsAfterTheReportInDebugMode) {
    // Reports and diagnostics into one file, so that their order shows.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    ASSERT_GE(::dup2(reports_, 1), 0);
    support::setRunModeForTesting(support::RunMode::debug);
    RawClient client(server_->port());
    client.send(
        request("/after", "Authorization: Basic c2VjcmV0\r\nCookie: a=1\r\nCookie: b=2\r\n"));
    const std::string raw = client.readResponse();
    client.send(request("/ok"));
    const std::string next = client.readResponse();
    outcomes_.waitFor(2);
    support::setRunModeForTesting(support::RunMode::test);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);

    const testing::ParsedResponse failed = testing::parseResponse(raw);
    EXPECT_EQ(failed.status(), 200);
    EXPECT_EQ(failed.body, "7\r\npartial\r\n0\r\n\r\n") << "the partial answer, ended normally";
    EXPECT_EQ(testing::parseResponse(next).body, "fine");
    EXPECT_EQ(outcomes_.waitFor(1).front().status, 200);

    // The debug form: the request dump, credentials masked, between heading and message.
    Report report = takeReport(readFromStart(reports_));
    EXPECT_EQ(report.rest,
              "[DEPOT-debug] [WARNING] Headers were already written. Wanted to override status "
              "code 200 with 500\n");
    takeLine(report.text);
    const std::string dump =
        "GET /after HTTP/1.1\r\n"
        "Host: depot.test\r\n"
        "Authorization: *\r\n"
        "Cookie: *\r\n"
        "Cookie: *\r\n"
        "\r\n\n";
    ASSERT_TRUE(report.text.starts_with(dump)) << report.text;
    report.text.erase(0, dump.size());
    EXPECT_EQ(takeLine(report.text), "failed after the head");
    expectTraceOfThrow(parseTrace(report.text),
                       "throw std::runtime_error(\"failed after the head\");");
}

TEST_F(RecoveryTest, BrokenConnectionIsRecordedWithoutAStatusAndReportedWithItsDump) {
    RawClient client(server_->port());
    client.send(request("/broken", "Cookie: secret=1\r\n"));
    const testing::ParsedResponse response = testing::parseResponse(client.readResponse());
    EXPECT_EQ(response.status(), 200) << "the recovery sets no status";

    const std::vector<Outcome> outcomes = outcomes_.waitFor(1);
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].status, 200);
    EXPECT_EQ(outcomes[0].errors, "Error #01: write: Broken pipe\n");

    // The broken-connection form, even outside debug mode: message and dump, no trace.
    const Report report = takeReport(readFromStart(reports_));
    EXPECT_EQ(report.text,
              "write: Broken pipe\n"
              "GET /broken HTTP/1.1\r\n"
              "Host: depot.test\r\n"
              "Cookie: *\r\n"
              "\r\n");
    EXPECT_EQ(report.rest, "");
}

TEST_F(RecoveryTest, ClientThatResetsTheConnectionDuringADownloadIsABrokenConnection) {
    auto client = std::make_unique<RawClient>(server_->port());
    client->send(request("/stream"));
    // Once the answer is under way, close with unread bytes pending, which resets the connection.
    std::array<char, 64> start{};
    pollfd ready{client->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    ASSERT_GT(::recv(client->fd(), start.data(), start.size(), 0), 0);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client.reset();

    const std::vector<Outcome> outcomes = outcomes_.waitFor(1);
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].status, 200);
    EXPECT_EQ(outcomes[0].errors, "Error #01: write: broken pipe\n");
    const Report report = takeReport(readFromStart(reports_));
    EXPECT_TRUE(report.text.starts_with("write: broken pipe\nGET /stream HTTP/1.1\r\n"))
        << report.text;
}

// The real binary with a run mode it does not know: after the panic line comes the trace of where
// start-up stopped, with source lines, since this checkout holds the sources.
TEST(BinaryPanic, TraceFollowsThePanicLine) {
    testing::ChildProcess depot(DEPOT_BINARY, ".",
                                testing::environmentWith({"DEPOT_MODE=Release"}));
    ASSERT_EQ(depot.waitForExit(), 2);
    EXPECT_EQ(depot.output(), "");
    std::string err = depot.errors();
    EXPECT_EQ(takeLine(err),
              "panic: depot mode unknown: Release (available mode: debug release test)");
    EXPECT_EQ(takeLine(err), "");
    const std::vector<TraceFrame> frames = parseTrace(err);
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().position.find("src/support/run_mode.cpp:"), std::string::npos)
        << frames.front().position;
    EXPECT_TRUE(frames.front().source.starts_with("depot::support::establishRunMode(): "))
        << frames.front().source;
    bool mainSeen = false;
    for (const TraceFrame& frame : frames) {
        mainSeen = mainSeen || frame.position.find("src/app/main.cpp:") != std::string::npos;
    }
    EXPECT_TRUE(mainSeen);
}

}  // namespace
}  // namespace depot
