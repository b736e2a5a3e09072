// The whole server on two event loops, with clients on several threads at once: connections are
// handed from the accepting loop to the other, files are served on both, and bad input on some
// connections never disturbs the others. The clients start together, so that the first requests
// of both loops race the first fill of the media-type table; failures on both loops at once share
// the one failure-report writer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/server_assembly.hpp"
#include "pipeline/global_handlers/recovery_handler.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/router.hpp"
#include "support/allocated_bytes.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

struct TypedFile {
    std::string name;
    std::string content;
    std::string contentType;
};

TEST(Concurrency, ManyClientsOnTwoLoops) {
    support::setRunModeForTesting(support::RunMode::test);
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("depot-concurrency-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    const std::vector<TypedFile> files = {
        {"page.html", "<p>page</p>\n", "text/html; charset=utf-8"},
        {"site.css", "p { color: red }\n", "text/css; charset=utf-8"},
        {"app.js", "let x = 1;\n", "text/javascript; charset=utf-8"},
        {"notes.txt", "plain notes\n", "text/plain; charset=utf-8"},
    };
    for (const TypedFile& file : files) {
        std::ofstream(root / file.name) << file.content;
    }
    const std::string big(100000, 'b');
    std::ofstream(root / "big.bin", std::ios::binary) << big;

    auto router = app::assembleRouter(root.string());
    testing::TestServer server(*router, "127.0.0.1:0", 2);

    constexpr int clients = 4;
    constexpr int rounds = 40;
    std::atomic<int> failures{0};
    std::latch start(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) {
                // Each client asks for a different type first, then for the others in turn.
                const TypedFile& typed = files[static_cast<std::size_t>(c + r) % files.size()];
                testing::RawClient client(server.port());
                client.send("GET /" + typed.name +
                            " HTTP/1.1\r\nHost: a\r\n\r\n"
                            "GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=10-19\r\n\r\n"
                            "GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=0-0,-1\r\n\r\n"
                            "GET /missing.txt HTTP/1.1\r\nHost: a\r\n\r\n"
                            "GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
                const auto file = testing::parseResponse(client.readResponse());
                const auto part = testing::parseResponse(client.readResponse());
                const auto parts = testing::parseResponse(client.readResponse());
                const auto missing = testing::parseResponse(client.readResponse());
                const auto whole = testing::parseResponse(client.readResponse());
                if (file.status() != 200 || file.body != typed.content ||
                    file.header("Content-Type") != typed.contentType || part.status() != 206 ||
                    part.body != big.substr(10, 10) || parts.status() != 206 ||
                    !parts.header("Content-Type").starts_with("multipart/byteranges; ") ||
                    missing.status() != 404 || whole.body != big) {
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

// A burst of requests in flight at once on every loop leaves each loop with a few pooled buffers
// and request objects, not one for each request of the burst: on a node with many loops, what
// every loop kept would add up to more than the server needs when idle.
TEST(Concurrency, LoopsKeepLittleAfterABurst) {
    support::setRunModeForTesting(support::RunMode::test);
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("depot-burst-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::ofstream(root / "page.html") << "<p>page</p>\n";
    constexpr unsigned loops = 8;
    constexpr std::size_t perLoop = 40;
    auto router = app::assembleRouter(root.string());
    testing::TestServer server(*router, "127.0.0.1:0", loops);

    const std::string head = "GET /page.html HTTP/1.1\r\nHost: a\r\n";
    const auto serve = [&](std::size_t count) {
        std::vector<std::unique_ptr<testing::RawClient>> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<testing::RawClient>(server.port()));
            clients.back()->send(head);
        }
        // Every connection holds its unfinished head, and with it a workspace, before any ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::size_t answered = 0;
        for (auto& client : clients) {
            client->send("\r\n");
        }
        for (auto& client : clients) {
            answered += testing::parseResponse(client->readResponse()).status() == 200 ? 1 : 0;
        }
        return answered;
    };
    ASSERT_EQ(serve(loops), loops);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t baseline = testing::allocatedBytes();

    ASSERT_EQ(serve(loops * perLoop), loops * perLoop);
    // About 11 KiB a workspace: the burst needed 40 on each loop.
    const std::size_t limit = baseline + loops * 64 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t kept = testing::allocatedBytes();
    while (kept > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kept = testing::allocatedBytes();
    }
    EXPECT_LE(kept, limit) << "baseline " << baseline;
    std::filesystem::remove_all(root);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(Concurrency, FailuresOnTwoLoopsEachGetAWholeReport) {
    support::setRunModeForTesting(support::RunMode::test);
    const int reports = ::memfd_create("reports", MFD_CLOEXEC);
    ASSERT_GE(reports, 0);
    pipeline::Router router;
    router.attachGlobalHandlers({pipeline::makeRecoveryHandler(reports)});
    router.registerRoute(
        "GET", "/*path",
        {pipeline::Handler{
            [](pipeline::RequestContext&) { throw std::runtime_error("on purpose"); }, "fail"}});

    constexpr int clients = 4;
    constexpr int rounds = 10;
    std::atomic<int> failures{0};
    {
        testing::TestServer server(router, "127.0.0.1:0", 2);
        std::latch start(clients);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int r = 0; r < rounds; ++r) {
                    testing::RawClient client(server.port());
                    client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
                    if (testing::parseResponse(client.readResponse()).status() != 500) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(failures.load(), 0);
    std::string written(static_cast<std::size_t>(::lseek(reports, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(reports, written.data(), written.size(), 0),
              static_cast<ssize_t>(written.size()));
    ::close(reports);
    // Each report starts in red and ends with the reset; one inside another would break the pairs.
    constexpr std::size_t expected = clients * rounds;
    EXPECT_EQ(occurrences(written, "\n\n\x1b[31m"), expected);
    EXPECT_EQ(occurrences(written, "\x1b[0m\n"), expected);
    EXPECT_EQ(occurrences(written, "\x1b[0m\n\n\n\x1b[31m"), expected - 1);
    EXPECT_EQ(occurrences(written, "\non purpose\n"), expected);
}

}  // namespace
}  // namespace depot
