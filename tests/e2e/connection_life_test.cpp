// The life of a connection between requests: what an idle one holds, and what every accepted
// socket is set up with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server.hpp"
#include "transport/reactor.hpp"

namespace depot {
namespace {

using testing::FunctionHandler;
using testing::RawClient;
using testing::TestServer;

constexpr std::string_view request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

// Answers with the number of fibers alive on the handler's loop.
FunctionHandler fiberCounter() {
    return FunctionHandler(
        [](transport::TransportRequest&, transport::TransportResponse& response) {
            (void)response.write(std::to_string(transport::Reactor::current()->fiberCount()));
        });
}

std::string bodyOf(const std::string& raw) {
    return testing::parseResponse(raw).body;
}

TEST(ConnectionLife, IdleConnectionsHoldNoFiberAndServeAgainWhenBytesArrive) {
    FunctionHandler handler = fiberCounter();
    TestServer server(handler);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.port()));
        idle.back()->send(request);
        ASSERT_EQ(testing::parseResponse(idle.back()->readResponse()).status(), 200);
    }
    // Only the accepting fiber and the one serving this request: the twenty idle connections
    // wait without one.
    RawClient active(server.port());
    active.send(request);
    EXPECT_EQ(bodyOf(active.readResponse()), "2");
    // Each idle connection is served again, pipelined requests included, and ends quietly.
    for (auto& client : idle) {
        client->send(std::string(request) + std::string(request));
        EXPECT_EQ(bodyOf(client->readResponse()), "2");
        EXPECT_EQ(bodyOf(client->readResponse()), "2");
        client->shutdownWrite();
        EXPECT_TRUE(client->peerClosed());
    }
}

TEST(ConnectionLife, APipelineLetsTheLoopServeOtherConnectionsBetweenItsRequests) {
    // The other client's request arrives while the first request of a long pipeline is served.
    // The whole pipeline is buffered and its answers fit the socket buffers, so nothing makes its
    // connection wait: the other one gets in before the pipeline ends only if they take turns.
    constexpr int pipelined = 500;
    std::mutex mutex;
    std::vector<std::string> served;
    int otherSocket = -1;
    FunctionHandler handler(
        [&](transport::TransportRequest& received, transport::TransportResponse&) {
            const std::lock_guard lock(mutex);
            served.push_back(received.path);
            if (received.path == "/first") {
                const std::string_view next = "GET /other HTTP/1.1\r\nHost: a\r\n\r\n";
                ASSERT_EQ(::send(otherSocket, next.data(), next.size(), 0),
                          static_cast<ssize_t>(next.size()));
            }
        });
    TestServer server(handler);
    RawClient other(server.port());
    {
        const std::lock_guard lock(mutex);
        otherSocket = other.fd();
    }
    RawClient client(server.port());
    std::string pipeline = "GET /first HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int i = 0; i < pipelined; ++i) {
        pipeline += request;
    }
    client.send(pipeline);
    EXPECT_EQ(testing::parseResponse(other.readResponse()).status(), 200);
    for (int i = 0; i <= pipelined; ++i) {
        ASSERT_EQ(testing::parseResponse(client.readResponse()).status(), 200) << i;
    }
    const std::lock_guard lock(mutex);
    const auto at = std::find(served.begin(), served.end(), "/other") - served.begin();
    EXPECT_LT(at, pipelined);
}

// The server's socket whose peer is at `peerPort` on loopback. Runs on the server's own thread, in
// the handler, so that nothing else uses the socket meanwhile.
int serverSocketWithPeerPort(int peerPort) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.ss_family == AF_INET &&
            ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == peerPort) {
            return fd;
        }
    }
    return -1;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(ConnectionLife, AcceptedSocketsHaveNoDelayAndKeepAliveEvery15Seconds) {
    // The handler reads the options of its own connection's socket and answers with them.
    FunctionHandler handler([](transport::TransportRequest& received,
                               transport::TransportResponse& response) {
        const std::string& peer = received.remoteAddress;
        const int socket = serverSocketWithPeerPort(std::stoi(peer.substr(peer.rfind(':') + 1)));
        const std::string options =
            std::to_string(intOption(socket, IPPROTO_TCP, TCP_NODELAY)) + " " +
            std::to_string(intOption(socket, SOL_SOCKET, SO_KEEPALIVE)) + " " +
            std::to_string(intOption(socket, IPPROTO_TCP, TCP_KEEPIDLE)) + " " +
            std::to_string(intOption(socket, IPPROTO_TCP, TCP_KEEPINTVL));
        (void)response.write(options);
    });
    TestServer server(handler);
    RawClient client(server.port());
    client.send(request);
    // TCP_NODELAY, SO_KEEPALIVE, then the idle time and the probe interval in seconds.
    EXPECT_EQ(bodyOf(client.readResponse()), "1 1 15 15");
}

}  // namespace
}  // namespace depot
