// Which event engine serves: the in-process servers follow DEPOT_ENGINE as the program does.
#include "event/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/reactor.hpp"
#include "event/ring.hpp"
#include "support/binary_fixture.hpp"
#include "support/child_process.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::RawClient;

// The io_uring instances among the descriptors of the process `pid` ("self" for this one).
int ringsOf(const std::string& pid) {
    int rings = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", error)) {
        rings += fs::read_symlink(entry.path(), error) == "anon_inode:[io_uring]" ? 1 : 0;
    }
    return rings;
}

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

}  // namespace
}  // namespace depot
