// The life of a connection between requests and while it waits for its peer: what a waiting one
// holds, that it finishes right whatever pieces its bytes come in, and what every accepted socket
// is set up with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event/reactor.hpp"
#include "pipeline/router.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

using testing::FunctionHandler;
using testing::RawClient;
using testing::TestServer;

constexpr std::string_view request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

// Answers with the number of fibers alive on the handler's loop. The length is declared, so the
// answer is complete with its one write, as a file's is.
FunctionHandler fiberCounter() {
    return FunctionHandler(
        [](transport::TransportRequest&, transport::TransportResponse& response) {
            const std::string count = std::to_string(event::Reactor::current()->fiberCount());
            response.headers().set("Content-Length", std::to_string(count.size()));
            (void)response.write(count);
        });
}

// Serves `files`, and answers /fibers with the number of fibers alive on the handler's loop.
FunctionHandler filesOrFiberCount(pipeline::Router& files) {
    return FunctionHandler(
        [&files](transport::TransportRequest& received, transport::TransportResponse& response) {
            if (received.path != "/fibers") {
                files.dispatch(received, response);
                return;
            }
            (void)response.write(std::to_string(event::Reactor::current()->fiberCount()));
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

// Memory mappings of this process: a fiber's stack is one, with its guard page another.
std::size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

// The mapping count once the server's loop has been quiet for a moment and given back the spare
// stacks a busy loop keeps (on io_uring, one for each request that was in flight at once): at most
// `limit`, or the count after a few seconds. Stacks that waiting connections held would never go.
[[maybe_unused]] std::size_t mappingCountOnceQuiet(std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::size_t count = mappingCount();
    while (count >= limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = mappingCount();
    }
    return count;
}

// Sends `bytes` in pieces of `piece` bytes with a pause after each, so that the server has read
// the socket dry, and parked, before the next piece comes.
void trickle(RawClient& client, std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        client.send(bytes.substr(at, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ConnectionLife, ConnectionsWaitingForTheirPeerHoldNoFiberAndNoStack) {
    FunctionHandler handler = fiberCounter();
    TestServer server(handler);
    constexpr int each = 40;
    const std::size_t mappingsBefore = mappingCount();
    // Each waits for something else: its first byte, the rest of its head, the rest of a body
    // that is thrown away (declared or chunked), or the fourth byte of its next request.
    struct Waiting {
        std::string sent;
        std::string rest;
        bool answeredFirst = false;
    };
    const std::vector<Waiting> kinds = {
        {"", std::string(request)},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234",
         "56789" + std::string(request)},
        {"GET /x HTTP/1.1\r\nHost: a\r\nX-Long: abc", "def\r\n\r\n"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n0123456789",
         std::string(99990, 'b') + std::string(request)},
        {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         "cde\r\n3;x=y\r\nfgh\r\n0\r\nT: v\r\n\r\n" + std::string(request)},
        {std::string(request) + "GE", "T /x HTTP/1.1\r\nHost: a\r\n\r\n", true},
    };
    std::vector<std::vector<std::unique_ptr<RawClient>>> clients(kinds.size());
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
        for (int i = 0; i < each; ++i) {
            auto& client = clients[kind].emplace_back(std::make_unique<RawClient>(server.port()));
            client->send(kinds[kind].sent);
            if (kinds[kind].answeredFirst) {
                ASSERT_EQ(testing::parseResponse(client->readResponse()).status(), 200);
            }
        }
    }
    // Once the loop has taken in every byte sent, only the accepting fiber and the one serving
    // this request are alive.
    std::string fibers;
    for (int attempt = 0; attempt < 100 && fibers != "2"; ++attempt) {
        RawClient active(server.port());
        active.send(request);
        fibers = bodyOf(active.readResponse());
        if (fibers != "2") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(fibers, "2");
#if !defined(__SANITIZE_THREAD__)
    // A fiber each would have added two mappings a connection. (Under the thread sanitizer the
    // count grows with its own bookkeeping, so there the fiber count alone tells.)
    const std::size_t limit = mappingsBefore + clients.size() * each / 2;
    EXPECT_LT(mappingCountOnceQuiet(limit), limit);
#else
    (void)mappingsBefore;
#endif
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
        for (auto& client : clients[kind]) {
            client->send(kinds[kind].rest);
            EXPECT_EQ(testing::parseResponse(client->readResponse()).status(), 200) << kind;
        }
    }
    // The bodies were thrown away up to their end: the requests behind them are answered.
    for (const std::size_t kind : {1, 3, 4}) {
        for (auto& client : clients[kind]) {
            EXPECT_EQ(testing::parseResponse(client->readResponse()).status(), 200) << kind;
        }
    }
}

// Connections that wait for a client that does not read its answer, or for the delay of a
// half-close, hold no fiber either: pipelined answers of small files, multipart answers of two
// large parts or of many small ones, a multipart answer whose head waits for the rest of an unread
// request body, and the wait after an answer to a request whose declared body is too large. Each
// kind is counted on its own, the half-close before its delay has passed; the clients that read
// afterwards get every byte in order.
TEST(ConnectionLife, ConnectionsWaitingForAReaderOrToCloseHoldNoFiberAndNoStack) {
    std::string pattern = ::testing::TempDir() + "connection_life_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    std::string small(2000, '\0');
    std::string large(300'000, '\0');
    for (std::string* content : {&small, &large}) {
        for (std::size_t i = 0; i < content->size(); ++i) {
            (*content)[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        }
    }
    std::ofstream(root + "/small.txt", std::ios::binary) << small;
    std::ofstream(root + "/large.txt", std::ios::binary) << large;
    pipeline::Router files;
    files.mountStatic("/", root);
    FunctionHandler handler = filesOrFiberCount(files);
    TestServer server(handler);

    // The exact multipart body of `ranges` (first and last byte) of the large file.
    const auto multipart = [&](const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                               std::string_view boundary) {
        std::string body;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto [first, last] = ranges[i];
            body += (i == 0 ? "--" : "\r\n--") + std::string(boundary) +
                    "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                    std::to_string(last) + "/" + std::to_string(large.size()) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                    large.substr(first, last - first + 1);
        }
        return body + "\r\n--" + std::string(boundary) + "--\r\n";
    };
    std::vector<std::pair<std::size_t, std::size_t>> manyParts;
    std::string manyRange = "bytes=";
    for (std::size_t at = 0; at < 280'000; at += 400) {
        manyParts.emplace_back(at, at + 9);
        manyRange += (at == 0 ? "" : ",") + std::to_string(at) + "-" + std::to_string(at + 9);
    }
    const std::vector<std::pair<std::size_t, std::size_t>> twoParts = {{0, 99'999},
                                                                       {100'000, large.size() - 1}};

    const std::string pipelined = [] {
        std::string requests;
        for (int i = 0; i < 40; ++i) {
            requests += "GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\n";
        }
        return requests;
    }();
    const auto readsAllSmallAnswers = [&](RawClient& client) {
        for (int i = 0; i < 40; ++i) {
            const testing::ParsedResponse answer = testing::parseResponse(client.readResponse());
            ASSERT_TRUE(answer.status() == 200 && answer.body == small) << i;
        }
    };
    const auto readsMultipart =
        [&](const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
            return [&, ranges](RawClient& client) {
                const testing::ParsedResponse answer =
                    testing::parseResponse(client.readResponse(false, std::chrono::seconds(30)));
                const std::string type = answer.header("Content-Type");
                const std::string boundary = type.substr(type.find('=') + 1);
                EXPECT_EQ(answer.status(), 206);
                EXPECT_TRUE(answer.body == multipart(ranges, boundary)) << answer.body.size();
            };
        };
    struct Waiting {
        std::string_view name;
        std::string sent;
        bool answeredFirst;  // the client reads the answer before the count
        std::function<void(RawClient&)> then;
    };
    const std::vector<Waiting> kinds = {
        {"pipelined small files", pipelined, false, readsAllSmallAnswers},
        {"multipart of two large parts",
         "GET /large.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=0-99999,100000-\r\n\r\n", false,
         readsMultipart(twoParts)},
        {"multipart of many small parts",
         "GET /large.txt HTTP/1.1\r\nHost: a\r\nRange: " + manyRange + "\r\n\r\n", false,
         readsMultipart(manyParts)},
        {"multipart behind an unread request body",
         "GET /large.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=0-99999,100000-\r\n"
         "Content-Length: 10\r\n\r\n01234",
         false,
         [&](RawClient& client) {
             client.send("56789");
             readsMultipart(twoParts)(client);
         }},
        {"half-close after a body too large",
         "GET /small.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n", true,
         [](RawClient& client) { EXPECT_TRUE(client.peerClosed()); }},
    };
    constexpr int each = 20;
    for (const Waiting& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Twice: the first round sets up for good what the first answers of a kind need (tables,
        // allocator pools, and the loop's spare stacks for the fibers that serve the requests
        // between two waits); the second is counted.
        for (const bool counted : {false, true}) {
            const std::size_t mappingsBefore = mappingCount();
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < each; ++i) {
                clients.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", true));
                clients.back()->send(kind.sent);
                if (kind.answeredFirst) {
                    ASSERT_EQ(testing::parseResponse(clients.back()->readResponse()).status(), 200);
                }
            }
            // Once the loop has sent all that the sockets take, only the accepting fiber and the
            // one serving this request are alive. A half-close is counted at once, within its
            // delay.
            std::string fibers;
            for (int attempt = 0; attempt < (kind.answeredFirst ? 1 : 100) && fibers != "2";
                 ++attempt) {
                if (attempt > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                RawClient active(server.port());
                active.send("GET /fibers HTTP/1.1\r\nHost: a\r\n\r\n");
                fibers = bodyOf(active.readResponse());
            }
            if (counted) {
                EXPECT_EQ(fibers, "2");
#if !defined(__SANITIZE_THREAD__)
                // A fiber each would have added two mappings a connection.
                EXPECT_LT(mappingCountOnceQuiet(mappingsBefore + each / 2), mappingsBefore + each / 2);
#else
                (void)mappingsBefore;
#endif
            }
            for (auto& client : clients) {
                // The window stays as small as it was made, but the reading goes faster.
                const int larger = 1 << 20;
                ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &larger, sizeof larger);
                kind.then(*client);
            }
        }
    }
    std::filesystem::remove_all(root);
}

// A redirect repeats the request's query in its head, so a client decides how long the head is.
// Clients that ask for long ones and read nothing hold no fiber, however many they are (past the
// fiber limit of a loop on io_uring too): the rest of each head waits with its connection parked,
// and a new client is served meanwhile.
TEST(ConnectionLife, LongHeadsThatClientsDoNotReadWaitParked) {
    std::string pattern = ::testing::TempDir() + "connection_life_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    std::ofstream(root + "/index.html") << "<p>home</p>";
    pipeline::Router files;
    files.mountStatic("/", root);
    FunctionHandler handler = filesOrFiberCount(files);
    TestServer server(handler);

    constexpr int each = 100;
    const std::string query(256 * 1024, 'q');
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < each; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", true));
        clients.back()->send("GET /index.html?" + query + " HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    // Once the loop has read every request and sent what the sockets take, only the accepting
    // fiber and the one serving this request are alive.
    std::string fibers;
    for (int attempt = 0; attempt < 200 && fibers != "2"; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        RawClient active(server.port());
        active.send("GET /fibers HTTP/1.1\r\nHost: a\r\n\r\n");
        fibers = bodyOf(active.readResponse());
    }
    EXPECT_EQ(fibers, "2");
    // Each head arrives whole once its client reads.
    for (auto& client : clients) {
        const testing::ParsedResponse answer = testing::parseResponse(client->readResponse());
        ASSERT_EQ(answer.status(), 301);
        ASSERT_EQ(answer.header("Location"), "./?" + query);
    }
    std::filesystem::remove_all(root);
}

TEST(ConnectionLife, AHeadAndABodyThatTrickleInAcrossParksAreReadWhole) {
    FunctionHandler handler([](transport::TransportRequest& received,
                               transport::TransportResponse& response) {
        (void)response.write(received.path + "|" + std::string(received.headers.get("X-Folded")) +
                             "|" + std::to_string(received.headers.get("X-Long").size()));
    });
    TestServer server(handler);
    RawClient client(server.port());
    // Longer than the read buffer, with a folded field: the head's storage grows and moves while
    // the parser keeps its place in it.
    const std::string head =
        "GET /trickled HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\n"
        "X-Long: " +
        std::string(6000, 'v') + "\r\n\r\n";
    trickle(client, head.substr(0, 200), 1);
    trickle(client, head.substr(200), 700);
    EXPECT_EQ(bodyOf(client.readResponse()), "/trickled|one two|6000");
    // A chunked body that nobody reads comes a byte at a time; the request behind it is read next.
    trickle(client,
            "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4;ext=1\r\nwxyz\r\n0\r\nTrailer: t\r\n\r\n",
            1);
    EXPECT_EQ(bodyOf(client.readResponse()), "/body||0");
    trickle(client, "GET /after HTTP/1.1\r\nHost: a\r\n\r\n", 3);
    EXPECT_EQ(bodyOf(client.readResponse()), "/after||0");
}

// A client that does not read a large answer leaves its connection parked, holding the rest of the
// file, and then gets every byte of it in order; so does an answer of two file pieces around other
// bytes, where the second piece waits for the first. A file answer whose head waits for the rest
// of an unread request body leaves the connection parked too, the file held for after it.
TEST(ConnectionLife, ASlowReaderWaitsParkedAndGetsTheFilesExactBytes) {
    std::string content(4 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(std::fflush(file), 0);
    const auto size = static_cast<std::int64_t>(content.size());
    const std::int64_t half = size / 2;
    const std::string separator = "--between--";
    FunctionHandler handler(
        [&](transport::TransportRequest& received, transport::TransportResponse& response) {
            if (received.path == "/fibers") {
                (void)response.write(std::to_string(event::Reactor::current()->fiberCount()));
                return;
            }
            const bool twoPieces = received.path == "/two";
            const std::int64_t length = size + (twoPieces ? std::ssize(separator) : 0);
            response.headers().set("Content-Length", std::to_string(length));
            if (!twoPieces) {
                (void)response.writeFile(::fileno(file), 0, size);
                return;
            }
            (void)response.writeFile(::fileno(file), 0, half);
            (void)response.write(separator);
            (void)response.writeFile(::fileno(file), half, size - half);
        });
    TestServer server(handler);
    for (const std::string path : {"/one", "/two", "/one with a body"}) {
        RawClient reader(server.port());
        const int small = 16384;  // so that the socket buffers cannot hold the whole file
        ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const bool withBody = path == "/one with a body";
        reader.send(withBody ? "GET /one HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234"
                             : "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                                   "GET /fibers HTTP/1.1\r\nHost: a\r\n\r\n");
        std::string fibers;
        for (int attempt = 0; attempt < 100 && fibers != "2"; ++attempt) {
            RawClient other(server.port());
            other.send("GET /fibers HTTP/1.1\r\nHost: a\r\n\r\n");
            fibers = bodyOf(other.readResponse());
            if (fibers != "2") {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (path != "/two") {
            EXPECT_EQ(fibers, "2") << path;  // the reader's connection waits without one
        }
        if (withBody) {
            reader.send("56789GET /fibers HTTP/1.1\r\nHost: a\r\n\r\n");
        }
        const std::string body = bodyOf(reader.readResponse(false, std::chrono::seconds(30)));
        if (path != "/two") {
            EXPECT_TRUE(body == content) << body.size();
        } else {
            EXPECT_TRUE(body == content.substr(0, static_cast<std::size_t>(half)) + separator +
                                    content.substr(static_cast<std::size_t>(half)))
                << body.size();
        }
        EXPECT_EQ(testing::parseResponse(reader.readResponse()).status(), 200);
    }
    std::fclose(file);
}

// After a response, a peer that sends fewer than 4 bytes of a next request and then closes has
// only closed the connection: nothing is written, however those bytes were split into packets.
// The first request of a connection has no such minimum: a head cut short gets the 400.
TEST(ConnectionLife, TheNextRequestIsReadOnlyOnceFourBytesHaveCome) {
    FunctionHandler handler = fiberCounter();
    TestServer server(handler);
    const std::vector<std::vector<std::string>> nextRequests = {
        {"G"}, {"GE"}, {"GET"}, {"G", "E", "T"}, {"\r\n", "\r"}};
    for (const auto& pieces : nextRequests) {
        for (const bool inTheSamePacket : {true, false}) {
            RawClient client(server.port());
            std::string first(request);
            std::size_t piece = 0;
            if (inTheSamePacket) {
                first += pieces[piece++];
            }
            client.send(first);
            ASSERT_EQ(testing::parseResponse(client.readResponse()).status(), 200);
            for (; piece < pieces.size(); ++piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the server parks
                client.send(pieces[piece]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            client.shutdownWrite();
            EXPECT_EQ(client.readUntilClosed(), "") << pieces.front() << inTheSamePacket;
        }
    }
    RawClient fresh(server.port());
    fresh.send("GE");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fresh.shutdownWrite();
    EXPECT_EQ(testing::parseResponse(fresh.readUntilClosed()).status(), 400);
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

// Request bodies of every shape, each some 200 KB and within what the layer throws away for a
// connection that it keeps: a trailer section, chunk extensions, chunk data, declared data. Each
// is a POST of /body.
std::vector<std::pair<std::string, std::string>> bodiesOfEveryShape() {
    const std::string chunked =
        "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t size = 200000;
    std::string trailers = chunked + "0\r\n";
    while (trailers.size() < size) {
        trailers += "X-Pad: " + std::string(4000, 't') + "\r\n";
    }
    trailers += "\r\n";
    std::string extensions = chunked;
    while (extensions.size() < size) {
        extensions +=
            "400;pad=" + std::string(3000, 'e') + "\r\n" + std::string(1024, 'd') + "\r\n";
    }
    extensions += "0\r\n\r\n";
    std::string data = chunked;
    while (data.size() < size) {
        data += "fa0\r\n" + std::string(4000, 'd') + "\r\n";
    }
    data += "0\r\n\r\n";
    const std::string declared =
        "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
        std::string(size, 'd');
    return {{"trailers", trailers},
            {"extensions", extensions},
            {"chunk data", data},
            {"declared data", declared}};
}

TEST(ConnectionLife, ABodyThatIsReadLetsTheLoopServeOtherConnectionsMeanwhile) {
    // One loop. The first request's handler holds it until the body behind that request, and a
    // request behind the body, are all in the server's socket: then nothing makes that connection
    // wait for its peer, and the other client's request, sent meanwhile, is served before the
    // request behind the body only if the body is read in turns with the loop's other connections.
    for (const auto& [shape, body] : bodiesOfEveryShape()) {
        const std::string input = "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n" + body +
                                  "GET /last HTTP/1.1\r\nHost: a\r\n\r\n";
        // The first piece fills the server's first read, 4,096 bytes, so that the connection
        // finds more to read once /hold is answered; the rest comes while /hold is held.
        constexpr std::size_t firstPiece = 8192;
        const auto rest = static_cast<int>(input.size() - 4096);
        std::mutex mutex;
        std::condition_variable roomMade;
        bool made = false;
        bool allArrived = false;
        std::vector<std::string> served;
        int otherSocket = -1;
        FunctionHandler handler(
            [&](transport::TransportRequest& received, transport::TransportResponse&) {
                std::unique_lock lock(mutex);
                served.push_back(received.path);
                if (received.path != "/hold") {
                    return;
                }
                const std::string& peer = received.remoteAddress;
                const int socket =
                    serverSocketWithPeerPort(std::stoi(peer.substr(peer.rfind(':') + 1)));
                // Room in the socket for all the rest, more than its usual share of the window.
                const int room = 1 << 20;
                ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
                made = true;
                roomMade.notify_one();
                lock.unlock();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                int queued = 0;
                while (::ioctl(socket, FIONREAD, &queued) == 0 && queued < rest &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                lock.lock();
                allArrived = queued == rest;
                const std::string_view next = "GET /other HTTP/1.1\r\nHost: a\r\n\r\n";
                ASSERT_EQ(::send(otherSocket, next.data(), next.size(), 0),
                          static_cast<ssize_t>(next.size()));
            });
        TestServer server(handler);
        RawClient other(server.port());
        RawClient client(server.port());
        {
            std::unique_lock lock(mutex);
            otherSocket = other.fd();
            client.send(std::string_view(input).substr(0, firstPiece));
            ASSERT_TRUE(roomMade.wait_for(lock, std::chrono::seconds(5), [&] { return made; }));
        }
        client.send(std::string_view(input).substr(firstPiece));
        EXPECT_EQ(testing::parseResponse(other.readResponse()).status(), 200) << shape;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(testing::parseResponse(client.readResponse()).status(), 200) << shape << i;
        }
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(allArrived) << shape;
        EXPECT_EQ(served, (std::vector<std::string>{"/hold", "/body", "/other", "/last"})) << shape;
    }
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
