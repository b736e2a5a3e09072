// The router as the program assembles it, serving over a real loopback socket.
#include <gtest/gtest.h>

#include "app/server_assembly.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

using testing::RawClient;
using testing::TestServer;

TEST(AssembledServer, UnmatchedRequestGetsDefault404) {
    support::setRunModeForTesting(support::RunMode::test);
    auto router = app::assembleRouter("./no-such-root");
    TestServer server(*router);
    RawClient client(server.port());
    client.send("POST /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(testing::maskDate(client.readResponse()),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: "
              "<date>\r\nContent-Length: 18\r\n\r\n"
              "404 page not found");
}

}  // namespace
}  // namespace depot
