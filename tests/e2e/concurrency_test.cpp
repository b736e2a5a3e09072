// The whole server on two event loops, with clients on several threads at once: connections are
// handed from the accepting loop to the other, files are served on both, and bad input on some
// connections never disturbs the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server_assembly.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

TEST(Concurrency, ManyClientsOnTwoLoops) {
    support::setRunModeForTesting(support::RunMode::test);
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("depot-concurrency-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::ofstream(root / "index.html") << "<p>home</p>\n";
    const std::string big(100000, 'b');
    std::ofstream(root / "big.bin", std::ios::binary) << big;

    auto router = app::assembleRouter(root.string());
    testing::TestServer server(*router, "127.0.0.1:0", 2);

    constexpr int clients = 4;
    constexpr int rounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                testing::RawClient client(server.port());
                client.send(
                    "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                    "GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=10-19\r\n\r\n"
                    "GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
                const auto home = testing::parseResponse(client.readResponse());
                const auto part = testing::parseResponse(client.readResponse());
                const auto whole = testing::parseResponse(client.readResponse());
                if (home.status() != 200 || home.body != "<p>home</p>\n" || part.status() != 206 ||
                    part.body != big.substr(10, 10) || whole.body.size() != big.size()) {
                    ++failures;
                }
                if ((r + c) % 3 == 0) {
                    client.send("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
                    if (testing::parseResponse(client.readUntilClosed()).status() != 400) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace depot
