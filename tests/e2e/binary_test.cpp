// The real depot binary on :8080, each test in a network namespace of its own where it can be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/binary_fixture.hpp"
#include "support/child_process.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

using testing::ChildProcess;
using testing::environmentWith;

const std::string kDebugStartup =
    "[DEPOT-debug] [WARNING] Creating a server instance with the access logger and failure "
    "recovery already "
    "attached.\n\n"
    "[DEPOT-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
    " - using env:\texport DEPOT_MODE=release\n"
    " - using code:\tdepot::support::setRunMode(depot::support::RunMode::release)\n\n"
    "[DEPOT-debug] GET    /*filepath                --> depot::pipeline::StaticFileHandler::serve "
    "(4 handlers)\n"
    "[DEPOT-debug] HEAD   /*filepath                --> depot::pipeline::StaticFileHandler::serve "
    "(4 handlers)\n"
    "[DEPOT-debug] Listening and serving HTTP on :8080\n";

using BinaryTest = testing::BinaryFixture;

TEST_F(BinaryTest, DebugModePrintsTheStartupLinesAndServesBothFamilies) {
    ChildProcess depot(DEPOT_BINARY, directory_, environmentWith({}));
    EXPECT_EQ(depot.waitForOutput("Listening"), kDebugStartup);
    ASSERT_TRUE(testing::waitUntilListening(8080));
    for (const char* host : {"127.0.0.1", "::1"}) {
        testing::RawClient client(8080, host);
        client.send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(testing::parseResponse(client.readResponse()).status(), 404) << host;
    }
    EXPECT_EQ(depot.errors(), "");
}

TEST_F(BinaryTest, SecondStartFailsWithStatusOne) {
    ChildProcess first(DEPOT_BINARY, directory_, environmentWith({"DEPOT_MODE=release"}));
    ASSERT_TRUE(testing::waitUntilListening(8080));
    ChildProcess debug(DEPOT_BINARY, directory_, environmentWith({}));
    EXPECT_EQ(debug.waitForExit(), 1);
    EXPECT_EQ(debug.output(), kDebugStartup);
    EXPECT_EQ(debug.errors(),
              "[DEPOT-debug] [ERROR] listen tcp :8080: bind: address already in use\n");

    ChildProcess release(DEPOT_BINARY, directory_, environmentWith({"DEPOT_MODE=release"}));
    EXPECT_EQ(release.waitForExit(), 1);
    EXPECT_EQ(release.output(), "");
    EXPECT_EQ(release.errors(), "");
}

TEST_F(BinaryTest, UnknownModeIsFatal) {
    for (const char* mode : {"DEPOT_MODE=Release", "DEPOT_MODE= debug", "DEPOT_MODE=verbose"}) {
        ChildProcess depot(DEPOT_BINARY, directory_, environmentWith({mode}));
        EXPECT_EQ(depot.waitForExit(), 2) << mode;
        EXPECT_EQ(depot.output(), "") << mode;
        const std::string value = std::string(mode).substr(11);
        EXPECT_TRUE(depot.errors().starts_with("panic: depot mode unknown: " + value +
                                               " (available mode: debug release test)\n"))
            << depot.errors();
    }
}

// A request's line is written after its answer has gone out. The first request's line still comes
// before that of a request its client made next, on a new connection that another loop may serve:
// nothing that a line needs is set up lazily after the first answer (the local time zone once was).
TEST_F(BinaryTest, TheFirstRequestAfterAStartIsLoggedBeforeTheNext) {
    std::vector<std::string> environment = environmentWith({"DEPOT_MODE=release"});
    if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
        environment.push_back("TZ=Europe/Berlin");  // more to read than UTC
    }
    for (int start = 0; start < 20; ++start) {
        ChildProcess depot(DEPOT_BINARY, directory_, environment);
        ASSERT_TRUE(testing::waitUntilListening(8080));
        for (const std::string path : {"/first", "/second"}) {
            testing::RawClient client(8080);
            client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_EQ(testing::parseResponse(client.readResponse()).status(), 404);
        }
        const std::string lines = depot.waitForOutput("\"/second\"");
        ASSERT_NE(lines.find("\"/second\""), std::string::npos) << lines;
        EXPECT_LT(lines.find("\"/first\""), lines.find("\"/second\"")) << lines;
    }
}

// With no descriptor left, accept failures are logged and retried after a delay that doubles up to
// one second, and starts again at 5 ms after the next successful accept.
TEST_F(BinaryTest, AcceptBacksOffWhenDescriptorsRunOut) {
    ChildProcess depot(DEPOT_BINARY, directory_, environmentWith({"DEPOT_MODE=release"}), 12);
    ASSERT_TRUE(testing::waitUntilListening(8080));
    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<testing::RawClient>(8080));
    }
    const std::string prefix =
        "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in ";
    const auto logged = [&](const std::string& delay) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (depot.errors().find(prefix + delay + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    for (const char* delay :
         {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"}) {
        EXPECT_TRUE(logged(delay)) << delay << "\n" << depot.errors();
    }
    // Every line is "date time message".
    const std::string first = depot.errors().substr(0, depot.errors().find('\n'));
    EXPECT_EQ(first.size(), 20 + prefix.size() + 3) << first;
    EXPECT_EQ(first[4], '/');
    EXPECT_EQ(first[10], ' ');
    EXPECT_EQ(first.substr(20), prefix + "5ms");
}

// Container runtimes start programs with a soft limit of 1,024 descriptors under a higher hard
// one. depot raises the soft limit to the hard one at start, so it serves more connections than
// the soft limit it was given.
TEST_F(BinaryTest, ServesMoreConnectionsThanTheSoftDescriptorLimit) {
    constexpr int soft = 64;
    constexpr int hard = 4096;
    constexpr int connections = 3 * soft;
    ChildProcess depot(DEPOT_BINARY, directory_, environmentWith({"DEPOT_MODE=release"}),
                       {soft, hard});
    ASSERT_TRUE(testing::waitUntilListening(8080));
    std::ifstream limits("/proc/" + std::to_string(depot.pid()) + "/limits");
    const std::string text{std::istreambuf_iterator<char>(limits), {}};
    EXPECT_NE(text.find("Max open files            4096                 4096"), std::string::npos)
        << text;

    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<testing::RawClient>(8080));
        clients.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    for (int i = 0; i < connections; ++i) {
        ASSERT_TRUE(
            clients[static_cast<std::size_t>(i)]->readResponse().ends_with("<p>hello</p>\n"))
            << "connection " << i << "\n"
            << depot.errors();
    }
}

// Started with its standard descriptors closed, as some supervisors and scripts start programs,
// depot puts /dev/null in their place before it opens anything, so that no socket or event loop
// of its own takes a console number (a console line on its listening socket would end it by
// SIGPIPE). Running out of descriptors then makes it log accept errors on standard error, which
// it survives.
TEST_F(BinaryTest, ClosedStandardDescriptorsBecomeDevNull) {
    // Room for the loops, the listener, a connection and its file, and for what the test's own
    // runner leaves open in its children.
    constexpr int maxOpenFiles = 16;
    ChildProcess depot(DEPOT_BINARY, directory_, environmentWith({"DEPOT_MODE=release"}),
                       maxOpenFiles, ChildProcess::StandardDescriptors::closed);
    ASSERT_TRUE(testing::waitUntilListening(8080));
    const std::filesystem::path descriptors =
        std::filesystem::path("/proc") / std::to_string(depot.pid()) / "fd";
    for (const char* fd : {"0", "1", "2"}) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(descriptors / fd, error), "/dev/null") << fd;
    }

    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int i = 0; i < maxOpenFiles; ++i) {
        clients.push_back(std::make_unique<testing::RawClient>(8080));
    }
    // Descriptors below the limit, which the server can open (an inherited one may sit above).
    const auto openDescriptors = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
            count += std::stoi(entry.path().filename().string()) < maxOpenFiles ? 1 : 0;
        }
        return count;
    };
    // The count can drop for a moment after it reached the limit (a file opened and closed while
    // a line is logged), so the test waits for it to reach the limit once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int reached = 0;
    while (reached < maxOpenFiles && std::chrono::steady_clock::now() < deadline) {
        reached = std::max(reached, openDescriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reached, maxOpenFiles);
    // Time for a few failed accepts and their lines, 5 ms apart at first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clients.clear();

    // Until the server has closed the clients' connections, the file may not open yet (404).
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        testing::RawClient client(8080);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string response = client.readResponse();
        ASSERT_FALSE(response.empty()) << "no answer: depot ended";
        status = testing::parseResponse(response).status();
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace depot
