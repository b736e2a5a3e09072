// Which event engine serves: the in-process servers follow DEPOT_ENGINE as the program does, and
// the real binary falls back to epoll where io_uring is refused (as under the default seccomp
// profiles of container runtimes), answering the same bytes, or ends its start where the choice
// cannot be had.
#include "event/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event/reactor.hpp"
#include "event/ring.hpp"
#include "support/binary_fixture.hpp"
#include "support/child_process.hpp"
#include "support/numbered_pieces.hpp"
#include "support/ring_count.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::RawClient;

using testing::ringsOf;

// On io_uring a loop holds a ring of its own; on epoll nothing in the process does.
TEST(Engine, InProcessServersRunOnTheConfiguredEngine) {
    testing::FunctionHandler handler(
        [](transport::TransportRequest&, transport::TransportResponse& response) {
            const std::string_view name = event::engineName(event::Reactor::current()->engine());
            response.headers().set("Content-Length", std::to_string(name.size()));
            (void)response.write(name);
        });
    testing::TestServer server(handler);
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    const event::Engine engine = event::configuredEngine();
    EXPECT_EQ(testing::parseResponse(client.readResponse()).body, event::engineName(engine));
    EXPECT_EQ(ringsOf("self") > 0, engine == event::Engine::ioUring) << ringsOf("self");
}

// ---- The real binary, with io_uring allowed or refused. ----

// The time of every fixture file, so that a conditional request can name it.
constexpr std::time_t fixtureTime = 1726927387;
constexpr std::string_view fixtureDate = "Sat, 21 Sep 2024 14:03:07 GMT";

class BinaryEngine : public testing::BinaryFixture {
protected:
    void SetUp() override {
        BinaryFixture::SetUp();
        const fs::path web = directory_ / "web";
        fs::create_directories(web / "sub");
        std::ofstream(web / "sub" / "index.html") << "<p>sub</p>\n";
        testing::writeNumberedPieces(web / "data.txt", 200);
        for (const char* name : {"index.html", "data.txt", "sub/index.html"}) {
            const timespec times[2] = {{fixtureTime, 0}, {fixtureTime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (web / name).c_str(), times, 0), 0) << name;
        }
    }

    // depot in release mode with DEPOT_ENGINE set to `engine` (unset when null), run with
    // io_uring refused as `refusal` says (refuse_io_uring's first argument; allowed when null), and
    // with the io_uring of the older kernel `kernel` ("5.10": older_kernel_ring.cpp; this one's
    // when null).
    [[nodiscard]] std::unique_ptr<ChildProcess> start(const char* refusal,
                                                      const char* engine,
                                                      const char* kernel = nullptr) const {
        std::vector<std::string> environment = testing::environmentWith({"DEPOT_MODE=release"});
        std::erase_if(environment,
                      [](const std::string& entry) { return entry.starts_with("DEPOT_ENGINE="); });
        if (engine != nullptr) {
            environment.push_back(std::string("DEPOT_ENGINE=") + engine);
        }
        if (kernel != nullptr) {
            environment.push_back(std::string("RING_KERNEL=") + kernel);
            environment.push_back(std::string("LD_PRELOAD=") + DEPOT_OLDER_KERNEL_RING);
            // The sanitized binary wants its runtime first among the libraries; the shim has none
            // of the sanitizers' symbols, so coming first does not matter.
            const auto options = std::find_if(
                environment.begin(), environment.end(),
                [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
            if (options != environment.end()) {
                *options += ":verify_asan_link_order=0";
            } else {
                environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
            }
        }
        std::vector<std::string> command{DEPOT_BINARY};
        if (refusal != nullptr) {
            command.insert(command.begin(), {DEPOT_REFUSE_IO_URING, refusal});
        }
        return std::make_unique<ChildProcess>(command, directory_, environment);
    }
};

// A description of a start, for failure messages.
std::string startName(const char* refusal, const char* engine, const char* kernel = nullptr) {
    return std::string("io_uring ") + (refusal != nullptr ? refusal : "allowed") +
           ", DEPOT_ENGINE " + (engine != nullptr ? "\"" + std::string(engine) + "\"" : "unset") +
           (kernel != nullptr ? ", io_uring of Linux " + std::string(kernel) : "");
}

// Answers that take different paths through the server (a file read whole, a range of one, a
// condition that holds, a failed open, a redirect, a head alone), asked on one connection; each
// with its Date masked.
std::vector<std::string> answersOfDepot() {
    const std::string ifModifiedSince =
        "GET /data.txt HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: " + std::string(fixtureDate) +
        "\r\n\r\n";
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /data.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=95-124\r\n\r\n",
        ifModifiedSince,
        "GET /missing.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /sub HTTP/1.1\r\nHost: a\r\n\r\n",
        "HEAD /data.txt HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    std::vector<std::string> answers;
    RawClient client(8080);
    for (const std::string& request : requests) {
        client.send(request);
        answers.push_back(testing::maskDate(client.readResponse(request.starts_with("HEAD"))));
    }
    return answers;
}

// The statuses of a sequence of answers.
std::vector<int> statusesOf(const std::vector<std::string>& answers) {
    std::vector<int> statuses;
    for (const std::string& answer : answers) {
        statuses.push_back(testing::parseResponse(answer).status());
    }
    return statuses;
}

struct AnswersWithATimer {
    std::vector<std::vector<std::string>> answers;  // each client's
    std::string refusal;  // what the connection that got the 431 received until its close
};

// answersOfDepot, asked by several clients at once while another connection waits out the 500 ms
// before its close that follows a 431: the loop then waits for its ring's completions with a timer
// pending, and the clients' operations share its turns.
AnswersWithATimer answersWithATimerPending() {
    constexpr std::size_t clients = 8;
    RawClient tooLarge(8080);
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    head.append(1052672, 'a');  // beyond the head limit
    tooLarge.send(head);
    AnswersWithATimer result;
    result.answers.resize(clients);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&result, i] {
            try {
                result.answers[i] = answersOfDepot();
            } catch (const std::exception&) {
                // No connection: the client's answers stay empty.
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.refusal = tooLarge.readUntilClosed();
    return result;
}

// Where io_uring is refused, with either errno the container runtimes use, depot with
// DEPOT_ENGINE unset runs on epoll and gives the answers it gives on io_uring, byte for byte.
TEST_F(BinaryEngine, RefusedIoUringFallsBackToEpollWithTheSameAnswers) {
    const bool ringAllowed = event::Ring::refusal().empty();
    struct Case {
        const char* refusal;
        const char* engine;
        bool onRing;
    };
    std::vector<Case> cases = {
        {nullptr, nullptr, ringAllowed},  // first: the answers the others must give
        {"EPERM", nullptr, false},       {"ENOSYS", nullptr, false}, {nullptr, "auto", ringAllowed},
        {nullptr, "", ringAllowed},      {nullptr, "epoll", false},  {"EPERM", "epoll", false},
    };
    if (ringAllowed) {
        cases.push_back({nullptr, "io_uring", true});
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(startName(c.refusal, c.engine));
        const std::unique_ptr<ChildProcess> depot = start(c.refusal, c.engine);
        ASSERT_TRUE(testing::waitUntilListening(8080)) << depot->errors();
        const std::vector<std::string> answers = answersOfDepot();
        // Each loop sets its ring up before it serves anything, so the ring is there by now.
        EXPECT_EQ(ringsOf(std::to_string(depot->pid())) > 0, c.onRing);
        if (expected.empty()) {
            expected = answers;
            ASSERT_EQ(statusesOf(answers), (std::vector<int>{200, 206, 304, 404, 301, 200}));
            EXPECT_EQ(testing::parseResponse(answers[1]).body, "XXXXXX100XXXXXXX110XXXXXXX120X");
        } else {
            EXPECT_EQ(answers, expected);
        }
        EXPECT_EQ(depot->errors(), "");
    }
}

// Where the kernel lacks a feature the loops rely on (the io_uring of Linux 5.10 and 5.12), or the
// sandbox lets a ring be set up but not entered, depot with DEPOT_ENGINE unset runs on epoll
// without a word, and serves clients at once while a timer is pending. The oldest kernel with
// every feature (5.13, without the set-up flags and extras of later ones) runs on io_uring.
TEST_F(BinaryEngine, KernelsWithoutEveryRingFeatureRunOnEpoll) {
    const bool ringAllowed = event::Ring::refusal().empty();
    struct Case {
        const char* kernel;
        const char* refusal;
        bool onRing;
    };
    const Case cases[] = {
        {"5.10", nullptr, false},  // neither IORING_FEAT_EXT_ARG nor multishot poll
        {"5.12", nullptr, false},  // no multishot poll
        {"5.13", nullptr, ringAllowed},
        {nullptr, "io_uring_enter:EPERM", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(startName(c.refusal, nullptr, c.kernel));
        const std::unique_ptr<ChildProcess> depot = start(c.refusal, nullptr, c.kernel);
        ASSERT_TRUE(testing::waitUntilListening(8080)) << depot->errors();
        const AnswersWithATimer served = answersWithATimerPending();
        EXPECT_EQ(ringsOf(std::to_string(depot->pid())) > 0, c.onRing);
        for (const std::vector<std::string>& answers : served.answers) {
            EXPECT_EQ(statusesOf(answers), (std::vector<int>{200, 206, 304, 404, 301, 200}));
            EXPECT_EQ(answers, served.answers.front());
        }
        EXPECT_TRUE(served.refusal.starts_with("HTTP/1.1 431 ")) << served.refusal;
        // Still serving after the timer went off.
        EXPECT_EQ(answersOfDepot(), served.answers.front());
        EXPECT_EQ(depot->errors(), "");
    }
}

// An engine that cannot be had ends the start with status 2 and says why, before anything is
// served: io_uring asked for where it is refused, or a value that names no engine.
TEST_F(BinaryEngine, EngineThatCannotBeHadEndsTheStartWithStatusTwo) {
    struct Case {
        const char* refusal;
        const char* engine;
        std::string_view message;
        const char* kernel = nullptr;
    };
    std::vector<Case> cases = {
        {"EPERM", "io_uring", "refuses io_uring (io_uring_setup: Operation not permitted)"},
        {"ENOSYS", "io_uring", "refuses io_uring (io_uring_setup: Function not implemented)"},
        {nullptr, "bogus", "DEPOT_ENGINE must be auto, epoll or io_uring, not \"bogus\""},
        {nullptr, "EPOLL", "DEPOT_ENGINE must be auto, epoll or io_uring, not \"EPOLL\""},
        {"EPERM", "io-uring", "DEPOT_ENGINE must be auto, epoll or io_uring, not \"io-uring\""},
    };
    if (event::Ring::refusal().empty()) {
        // Each names what is missing.
        cases.push_back(
            {nullptr, "io_uring", "refuses io_uring (io_uring lacks IORING_FEAT_EXT_ARG)", "5.10"});
        cases.push_back(
            {nullptr, "io_uring", "refuses io_uring (io_uring lacks multishot poll)", "5.12"});
        cases.push_back({"io_uring_enter:EPERM", "io_uring",
                         "refuses io_uring (io_uring_enter: Operation not permitted)"});
    } else {
        cases.push_back({nullptr, "io_uring", "refuses io_uring"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(startName(c.refusal, c.engine, c.kernel));
        const std::unique_ptr<ChildProcess> depot = start(c.refusal, c.engine, c.kernel);
        EXPECT_EQ(depot->waitForExit(), 2);
        EXPECT_EQ(depot->output(), "");
        const std::string& errors = depot->errors();
        EXPECT_TRUE(errors.starts_with("panic: ")) << errors;
        EXPECT_NE(errors.substr(0, errors.find('\n')).find(c.message), std::string::npos) << errors;
    }
}

}  // namespace
}  // namespace depot
