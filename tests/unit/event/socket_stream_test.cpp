#include "event/socket_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "event/reactor.hpp"
#include "support/file_descriptor.hpp"

namespace depot::event {
namespace {

using support::FileDescriptor;

// A connected pair of non-blocking stream sockets: the stream's end and its peer's.
struct SocketPair {
    FileDescriptor stream;
    FileDescriptor peer;
};

SocketPair socketPair() {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()), 0);
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Everything the peer can read now.
std::string readAll(int fd) {
    std::string bytes;
    std::array<char, 4096> chunk{};
    while (true) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// A file whose every ten bytes name their own offset ("X0000100XX"), removed when done.
struct OffsetFile {
    explicit OffsetFile(std::size_t size) {
        path = ::testing::TempDir() + "socket_stream_XXXXXX";
        descriptor.reset(::mkstemp(path.data()));
        for (std::size_t at = 0; at < size; at += 10) {
            std::string piece = std::to_string(at);
            content += "X" + std::string(7 - piece.size(), '0') + piece + "XX";
        }
        content.resize(size);
        EXPECT_EQ(::write(descriptor.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
    }
    ~OffsetFile() { std::remove(path.c_str()); }

    std::string path;
    FileDescriptor descriptor;
    std::string content;
};

// A parked owner takes the buffers back while a file is still to be sent: what it wrote after the
// file moves behind it, and once woken with other buffers everything goes out in the order
// written, from the stream's own duplicate of the file, the caller's being closed by then.
TEST(SocketStream, AKeptFileGoesOutBetweenTheBytesAroundItAfterTheBuffersWentBack) {
    SocketPair pair = socketPair();
    OffsetFile file(3000);
    Reactor reactor;
    std::string beforeWaking = "unread";
    reactor.spawn([&] {
        SocketStream stream(reactor, std::move(pair.stream));
        auto buffers = std::make_unique<StreamBuffers>();
        stream.lend(*buffers);
        stream.hold(SocketStream::Holding::all);
        stream.bufferOutput("before|");
        EXPECT_EQ(stream.sendFile(file.descriptor.get(), 100, 2000), 2000);
        stream.flushOutputWith("|after");
        EXPECT_TRUE(stream.hasPendingSend());
        beforeWaking = readAll(pair.peer.get());

        stream.shrinkPendingSend();
        stream.movePendingOutput();
        stream.release();
        buffers.reset();
        file.descriptor.reset();

        StreamBuffers other;
        stream.lend(other);
        stream.hold(SocketStream::Holding::none);
        EXPECT_EQ(stream.sendPending(true), SocketStream::Sent::all);
        EXPECT_FALSE(stream.outputPending());
        EXPECT_FALSE(stream.writeFailed());
        stream.release();
        reactor.stop();
    });
    reactor.run();

    EXPECT_EQ(beforeWaking, "");
    EXPECT_EQ(readAll(pair.peer.get()), "before|" + file.content.substr(100, 2000) + "|after");
}

// Reads hand out the bytes that have arrived in the reader's portions, then say that nothing more
// has without waiting; a reader that waits is woken by the peer's close and reads its end.
TEST(SocketStream, ReadsHandOutWhatArrivedThenWaitForTheRest) {
    SocketPair pair = socketPair();
    ASSERT_EQ(::send(pair.peer.get(), "hello world", 11, 0), 11);
    Reactor reactor;
    std::vector<std::string> portions;
    ssize_t dry = 0;
    ssize_t atEnd = -1;
    reactor.spawn([&] {
        SocketStream stream(reactor, std::move(pair.stream));
        StreamBuffers buffers;
        stream.lend(buffers);
        std::array<char, 4> into{};
        for (ssize_t n = stream.readArrivedInput(into); n > 0; n = stream.readArrivedInput(into)) {
            portions.emplace_back(into.data(), static_cast<std::size_t>(n));
        }
        dry = stream.readArrivedInput(into);
        atEnd = stream.readInput(into);
        stream.release();
        reactor.stop();
    });
    reactor.spawn([&] { pair.peer.reset(); });
    reactor.run();

    EXPECT_EQ(portions, (std::vector<std::string>{"hell", "o wo", "rld"}));
    EXPECT_EQ(dry, SocketStream::nothingYet);
    EXPECT_EQ(atEnd, 0);
}

// What a parked owner keeps of its buffers: the bytes not yet consumed, at the front of storage
// within twice their count (16 bytes at least), and no write buffer; restored, the buffers are of
// their usual size again with the bytes still in place.
TEST(StreamBuffers, CutDownKeepsTheUnconsumedBytesInStorageWithinTwiceTheirCount) {
    struct Case {
        std::size_t received;
        std::size_t consumed;
        std::size_t kept;
    };
    constexpr Case cases[] = {
        {0, 0, 16}, {10, 10, 16}, {40, 8, 32}, {3000, 1000, 2048}, {4096, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        SCOPED_TRACE(c.consumed);
        StreamBuffers buffers;
        for (std::size_t i = 0; i < c.received; ++i) {
            buffers.input[i] = static_cast<char>('a' + i % 26);
        }
        buffers.inputEnd = c.received;
        buffers.inputBegin = c.consumed;
        const std::string unconsumed(buffers.input.data() + c.consumed, c.received - c.consumed);

        buffers.cutDown();
        EXPECT_EQ(buffers.input.size(), c.kept);
        EXPECT_LE(buffers.output.capacity(), std::string().capacity());
        EXPECT_EQ(std::string(buffers.input.data(), buffers.inputEnd - buffers.inputBegin),
                  unconsumed);
        EXPECT_FALSE(buffers.whole());

        buffers.restore();
        EXPECT_TRUE(buffers.whole());
        EXPECT_EQ(std::string(buffers.input.data() + buffers.inputBegin,
                              buffers.inputEnd - buffers.inputBegin),
                  unconsumed);
    }
}

}  // namespace
}  // namespace depot::event
