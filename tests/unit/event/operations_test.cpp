// The operations a fiber may wait on, made on a fiber of a loop of each engine: each gives what its
// system call gives, made on the test's own thread, results and errno included; on io_uring they go
// through the loop's ring.
#include "event/operations.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event/engine.hpp"
#include "event/reactor.hpp"
#include "event/ring.hpp"
#include "support/file_descriptor.hpp"
#include "support/numbered_pieces.hpp"
#include "support/ring_count.hpp"

namespace depot::event {
namespace {

namespace fs = std::filesystem;
using support::FileDescriptor;

// What a call gave: its value, and errno when that is -1.
struct Outcome {
    long value;
    int error;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << outcome.value;
    if (outcome.value == -1) {
        *out << " (" << std::strerror(outcome.error) << ")";
    }
}

}  // namespace

void PrintTo(Engine engine, std::ostream* out) {
    *out << engineName(engine);
}

namespace {

Outcome outcomeOf(long value) {
    return {value, value == -1 ? errno : 0};
}

// receive and sendMessage on a socket that nothing else watches.
ssize_t receiveFrom(int fd, std::span<char> into) {
    IoWatch watch;
    watch.fd = fd;
    return receive(watch, into);
}

ssize_t sendTo(int fd, const msghdr& message, int flags) {
    IoWatch watch;
    watch.fd = fd;
    return sendMessage(watch, message, flags);
}

// A pair of connected non-blocking stream sockets.
struct SocketPair {
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0) {
            near.reset(ends[0]);
            far.reset(ends[1]);
        }
    }
    FileDescriptor near;
    FileDescriptor far;
};

// Sends into `fd` until it takes no more.
void fill(int fd) {
    const std::string block(65536, 'f');
    while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
}

// Reads what `fd` holds without waiting.
std::string drain(int fd) {
    std::string all;
    std::array<char, 65536> buffer{};
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        all.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return all;
}

// A fresh folder with a file of 100 bytes in which every ten name their offset, a folder, and a
// symbolic link that points at itself.
class Scratch {
public:
    Scratch() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "-" + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root_ = fs::temp_directory_path() /
                ("depot-operations-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(root_ / "dir");
        testing::writeNumberedPieces(root_ / "data.txt", 100);
        const timespec times[2] = {{1726927387, 123456789}, {1726927387, 123456789}};
        ::utimensat(AT_FDCWD, path("data.txt").c_str(), times, 0);
        fs::create_symlink("loop", root_ / "loop");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] std::string path(std::string_view name) const { return (root_ / name).string(); }

private:
    fs::path root_;
};

class Operations : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::ioUring && !Ring::refusal().empty()) {
            GTEST_SKIP() << "this system refuses io_uring: " << Ring::refusal();
        }
    }

    // Runs `body` on a fiber of a loop of the engine, to its end. Should the fiber still run after
    // ten seconds, an operation waited where it must not: the test fails, and `release` is called
    // to let what waits go on.
    void onFiber(const std::function<void(Reactor&)>& body,
                 const std::function<void()>& release = {}) {
        Reactor reactor(GetParam());
        std::atomic<bool> done{false};
        reactor.spawn([&] {
            // On io_uring the loop has its ring, which every operation below goes through.
            EXPECT_EQ(testing::ringsOf("self") > 0, GetParam() == Engine::ioUring);
            body(reactor);
            done = true;
            reactor.stop();
        });
        std::thread loop([&] { reactor.run(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!done) {
            ADD_FAILURE() << "an operation waited for more than ten seconds";
            reactor.stop();  // ends the waits for readiness
            if (release) {
                release();
            }
        }
        loop.join();
    }
};

INSTANTIATE_TEST_SUITE_P(Engines,
                         Operations,
                         ::testing::Values(Engine::epoll, Engine::ioUring),
                         [](const ::testing::TestParamInfo<Engine>& engine) {
                             return std::string(engineName(engine.param));
                         });

TEST_P(Operations, OpenFileGivesWhatOpenGives) {
    const Scratch scratch;
    struct Case {
        std::string path;
        int flags;
    };
    const std::vector<Case> cases = {
        {scratch.path("data.txt"), O_RDONLY | O_CLOEXEC},
        {scratch.path("data.txt"), O_RDONLY},  // not closed on exec
        {scratch.path("missing.txt"), O_RDONLY | O_CLOEXEC},
        {scratch.path("data.txt/below"), O_RDONLY | O_CLOEXEC},
        {scratch.path("dir"), O_RDONLY | O_DIRECTORY | O_CLOEXEC},
        {scratch.path("data.txt"), O_RDONLY | O_DIRECTORY | O_CLOEXEC},
        {scratch.path("dir"), O_WRONLY | O_CLOEXEC},
        {scratch.path("loop"), O_RDONLY | O_CLOEXEC},
        {scratch.path(std::string(NAME_MAX + 1, 'n')), O_RDONLY | O_CLOEXEC},
        {"", O_RDONLY | O_CLOEXEC},
        {"CMakeLists.txt", O_RDONLY | O_CLOEXEC},  // relative to the working directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80) + " flags " + std::to_string(c.flags));
        const FileDescriptor expected(::open(c.path.c_str(), c.flags));
        const Outcome wanted = outcomeOf(expected.get());
        Outcome got{};
        FileDescriptor opened;
        onFiber([&](Reactor&) {
            const int fd = openFile(c.path.c_str(), c.flags);
            got = outcomeOf(fd);
            opened.reset(fd);
        });
        ASSERT_EQ(got.value == -1, wanted.value == -1) << ::testing::PrintToString(got);
        if (wanted.value == -1) {
            EXPECT_EQ(got, wanted);
            continue;
        }
        struct stat mine {};
        struct stat theirs {};
        ASSERT_EQ(::fstat(opened.get(), &mine), 0);
        ASSERT_EQ(::fstat(expected.get(), &theirs), 0);
        EXPECT_EQ(mine.st_ino, theirs.st_ino);
        EXPECT_EQ(::fcntl(opened.get(), F_GETFD), ::fcntl(expected.get(), F_GETFD));
        EXPECT_EQ(::fcntl(opened.get(), F_GETFL), ::fcntl(expected.get(), F_GETFL));
    }
}

TEST_P(Operations, StatFileGivesWhatFstatGives) {
    const Scratch scratch;
    const FileDescriptor file(::open(scratch.path("data.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor directory(::open(scratch.path("dir").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const SocketPair sockets;
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const FileDescriptor pipeIn(pipeEnds[0]);
    const FileDescriptor pipeOut(pipeEnds[1]);
    ASSERT_EQ(::write(pipeOut.get(), "abc", 3), 3);
    const std::map<std::string, int> descriptors = {
        {"a file", file.get()},       {"a directory", directory.get()},
        {"a device", device.get()},   {"a socket", sockets.near.get()},
        {"a pipe", pipeIn.get()},     {"no descriptor", -1},
        {"a closed number", 1 << 20},
    };
    for (const auto& [what, fd] : descriptors) {
        SCOPED_TRACE(what);
        struct stat info {};
        const Outcome wanted = outcomeOf(::fstat(fd, &info));
        FileStat got{};
        Outcome outcome{};
        onFiber([&](Reactor&) { outcome = outcomeOf(statFile(fd, got)); });
        EXPECT_EQ(outcome, wanted);
        if (wanted.value == 0) {
            EXPECT_EQ(got.mode, info.st_mode);
            EXPECT_EQ(got.size, info.st_size);
            EXPECT_EQ(got.modified.tv_sec, info.st_mtim.tv_sec);
            EXPECT_EQ(got.modified.tv_nsec, info.st_mtim.tv_nsec);
        }
    }
}

TEST_P(Operations, ReadFileGivesWhatPreadGivesAtAndPastTheEnd) {
    const Scratch scratch;
    const FileDescriptor file(::open(scratch.path("data.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor directory(::open(scratch.path("dir").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor writeOnly(::open(scratch.path("data.txt").c_str(), O_WRONLY | O_CLOEXEC));
    struct Case {
        const char* what;
        int fd;
        off_t offset;
        std::size_t size;
    };
    const Case cases[] = {
        {"the whole file", file.get(), 0, 100},
        {"more than the file", file.get(), 0, 4096},
        {"across the end", file.get(), 95, 10},
        {"from the middle", file.get(), 37, 20},
        {"at the end", file.get(), 100, 10},
        {"past the end", file.get(), 1000, 10},
        {"nothing", file.get(), 10, 0},
        {"a directory", directory.get(), 0, 10},
        {"a file open for writing", writeOnly.get(), 0, 10},
        {"no descriptor", -1, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> expected(c.size + 1, '?');
        const Outcome wanted = outcomeOf(::pread(c.fd, expected.data(), c.size, c.offset));
        std::vector<char> got(c.size + 1, '?');
        Outcome outcome{};
        onFiber([&](Reactor&) {
            outcome = outcomeOf(readFile(c.fd, std::span(got.data(), c.size), c.offset));
        });
        EXPECT_EQ(outcome, wanted);
        EXPECT_EQ(std::string(got.begin(), got.end()),
                  std::string(expected.begin(), expected.end()));
    }
    // Reading at an offset does not move the descriptor's own position.
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
}

// Receive and send never wait: a socket with nothing to read, or no room, fails at once with
// EAGAIN, on the ring too. `release` gives a receive something and a send room, should it wait.
TEST_P(Operations, ReceiveGivesWhatRecvGivesAndNeverWaits) {
    enum class Before { nothing, bytes, bytesThenEnd, end };
    struct Case {
        const char* what;
        Before before;
        std::size_t size;
    };
    const Case cases[] = {
        {"an empty socket", Before::nothing, 64},
        {"bytes waiting", Before::bytes, 64},
        {"more bytes than room", Before::bytes, 3},
        {"bytes and the end", Before::bytesThenEnd, 64},
        {"the end", Before::end, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<SocketPair, 2> pairs;  // one for the system call, one for the operation
        for (SocketPair& pair : pairs) {
            if (c.before != Before::nothing && c.before != Before::end) {
                ASSERT_EQ(::send(pair.far.get(), "hello", 5, 0), 5);
            }
            if (c.before == Before::bytesThenEnd || c.before == Before::end) {
                ::shutdown(pair.far.get(), SHUT_WR);
            }
        }
        std::string expected(c.size, '?');
        const Outcome wanted =
            outcomeOf(::recv(pairs[0].near.get(), expected.data(), c.size, MSG_DONTWAIT));
        std::string got(c.size, '?');
        Outcome outcome{};
        onFiber([&](Reactor&) { outcome = outcomeOf(receiveFrom(pairs[1].near.get(), got)); },
                [&] { ::shutdown(pairs[1].far.get(), SHUT_WR); });
        EXPECT_EQ(outcome, wanted);
        EXPECT_EQ(got, expected);
    }
    std::string into(8, '?');
    Outcome outcome{};
    onFiber([&](Reactor&) { outcome = outcomeOf(receiveFrom(-1, into)); });
    EXPECT_EQ(outcome, (Outcome{-1, EBADF}));
}

TEST_P(Operations, SendMessageGivesWhatSendmsgGivesAndNeverWaits) {
    enum class Peer { room, full, gone };
    struct Case {
        const char* what;
        Peer peer;
    };
    const Case cases[] = {
        {"room for all", Peer::room},
        {"a full socket", Peer::full},
        {"a peer that has gone", Peer::gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<SocketPair, 2> pairs;
        for (SocketPair& pair : pairs) {
            if (c.peer == Peer::full) {
                fill(pair.near.get());
            } else if (c.peer == Peer::gone) {
                pair.far.reset();
            }
        }
        // Two parts, gathered into one send.
        std::array<iovec, 2> parts{iovec{const_cast<char*>("head "), 5},
                                   iovec{const_cast<char*>("body"), 4}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        const Outcome wanted =
            outcomeOf(::sendmsg(pairs[0].near.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT));
        Outcome outcome{};
        onFiber(
            [&](Reactor&) {
                outcome = outcomeOf(sendTo(pairs[1].near.get(), message, MSG_NOSIGNAL));
            },
            [&] { (void)drain(pairs[1].far.get()); });
        EXPECT_EQ(outcome, wanted);
        if (c.peer == Peer::room) {
            EXPECT_EQ(drain(pairs[1].far.get()), "head body");
        }
    }
}

// On the ring a send completes in the loop turn in which the loop hands out the socket's events.
// Room to write that comes after the send has failed for want of it, and before its fiber goes on,
// must still get the byte out: the send looks again, or its writer waits for a report still to
// come.
TEST_P(Operations, RoomThatComesWhileAFailedSendCompletesWakesItsWriter) {
    const SocketPair pair;
    IoWatch watch;
    watch.fd = pair.near.get();
    Outcome firstTry{};
    std::optional<bool> sent;
    onFiber([&](Reactor& reactor) {
        // Watched from here on, and then full.
        ASSERT_TRUE(reactor.waitWritable(watch));
        fill(pair.near.get());
        // Both run in the next turn, in this order, and their operations reach the kernel in one
        // go: the send fails, then the peer's receive makes room.
        reactor.spawn([&] {
            std::array<iovec, 1> part{iovec{const_cast<char*>("x"), 1}};
            msghdr message{};
            message.msg_iov = part.data();
            message.msg_iovlen = part.size();
            firstTry = outcomeOf(sendMessage(watch, message, MSG_NOSIGNAL));
            Outcome outcome = firstTry;
            while (outcome.value != 1 && outcome.error == EAGAIN && reactor.waitWritable(watch)) {
                outcome = outcomeOf(sendMessage(watch, message, MSG_NOSIGNAL));
            }
            sent = outcome.value == 1;
        });
        reactor.spawn([&] {
            std::string into(1 << 20, '\0');
            while (receiveFrom(pair.far.get(), into) > 0) {
            }
        });
        while (!sent && reactor.sleepFor(std::chrono::milliseconds(1))) {
        }
    });
    // Whether the first send saw the room depends on the kernel's order; the byte goes out anyway.
    EXPECT_TRUE(firstTry.value == 1 || firstTry.error == EAGAIN);
    EXPECT_EQ(sent, true);
}

// On the ring a close is queued and not waited for; by the loop's next turn it has run and the
// number is free, also when a turn queues more closes than the ring has entries.
TEST_P(Operations, ClosedNumbersAreFreeAfterTheNextTurn) {
    const Scratch scratch;
    constexpr std::size_t files = 600;
    std::vector<int> numbers;
    for (std::size_t i = 0; i < files; ++i) {
        numbers.push_back(::open(scratch.path("data.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(numbers.back(), 0);
    }
    std::size_t openAfterTheTurn = files;
    int reopened = -1;
    onFiber([&](Reactor& reactor) {
        for (const int fd : numbers) {
            closeFile(fd);
        }
        closeFile(-1);  // nothing to close
        ASSERT_TRUE(reactor.yield());
        openAfterTheTurn = 0;
        for (const int fd : numbers) {
            openAfterTheTurn += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        }
        // The lowest number is free again: the next descriptor takes it.
        reopened = openFile(scratch.path("data.txt").c_str(), O_RDONLY | O_CLOEXEC);
    });
    EXPECT_EQ(openAfterTheTurn, 0u);
    EXPECT_EQ(reopened, *std::min_element(numbers.begin(), numbers.end()));
    ::close(reopened);
}

// Standard output made a pipe for the life of the object, read by a thread of its own: once
// `beforeReading` has returned, in pieces of at most `piece` bytes, so that a pipe stays full and
// every long write to it comes back short.
class CapturedStandardOutput {
public:
    explicit CapturedStandardOutput(std::function<void()> beforeReading = {},
                                    std::size_t piece = 65536) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        std::fflush(stdout);
        saved_.reset(::dup(STDOUT_FILENO));
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        readEnd_.reset(ends[0]);
        reader_ = std::thread([this, beforeReading = std::move(beforeReading), piece] {
            if (beforeReading) {
                beforeReading();
            }
            std::vector<char> buffer(piece);
            ssize_t n = 0;
            while ((n = ::read(readEnd_.get(), buffer.data(), buffer.size())) > 0) {
                text_.append(buffer.data(), static_cast<std::size_t>(n));
                if (piece < 65536) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        });
    }
    ~CapturedStandardOutput() { (void)finish(); }
    CapturedStandardOutput(const CapturedStandardOutput&) = delete;
    CapturedStandardOutput& operator=(const CapturedStandardOutput&) = delete;

    // Gives standard output back and returns all that was written to it meanwhile.
    const std::string& finish() {
        if (saved_) {
            ::dup2(saved_.get(), STDOUT_FILENO);
            saved_.reset();
            reader_.join();
        }
        return text_;
    }

private:
    FileDescriptor saved_;
    FileDescriptor readEnd_;
    std::thread reader_;
    std::string text_;
};

// The line `index` of fiber `fiber`: "fiber 3 line 17 " and a filler whose length and letter the
// line's number gives, so that a line cut or joined to another shows. Every tenth line is longer
// than a pipe keeps whole in one write.
std::string consoleLine(int fiber, int index) {
    const std::size_t filler = index % 10 == 9 ? PIPE_BUF * 2 + static_cast<std::size_t>(index)
                                               : static_cast<std::size_t>(index * 97 % 400);
    return "fiber " + std::to_string(fiber) + " line " + std::to_string(index) + " " +
           std::string(filler, static_cast<char>('a' + index % 26)) + "\n";
}

// Checks that `text` is made of whole lines of `fibers` fibers, `lines` of each, each fiber's in
// order.
void expectWholeLinesInOrder(const std::string& text, int fibers, int lines) {
    std::vector<int> next(static_cast<std::size_t>(fibers), 0);
    std::size_t at = 0;
    std::size_t wrong = 0;
    while (at < text.size() && wrong < 5) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end + 1 - at);
        at = end == std::string::npos ? text.size() : end + 1;
        int fiber = -1;
        int index = -1;
        if (std::sscanf(line.c_str(), "fiber %d line %d ", &fiber, &index) != 2 || fiber < 0 ||
            fiber >= fibers || line != consoleLine(fiber, index) ||
            index != next[static_cast<std::size_t>(fiber)]) {
            ADD_FAILURE() << "a line cut, joined, repeated or out of order: "
                          << line.substr(0, 120);
            ++wrong;
            continue;
        }
        ++next[static_cast<std::size_t>(fiber)];
    }
    EXPECT_EQ(next, std::vector<int>(static_cast<std::size_t>(fibers), lines));
}

// Writes `lines` console lines (consoleLine) from each of `fibersPerLoop` fibers on each of `loops`
// loops of `engine` at once, through a pipe that a slow reader keeps full, so that the fibers wait
// for their writes; returns what came out.
std::string consoleLinesOfLoops(Engine engine, int loops, int fibersPerLoop, int lines) {
    CapturedStandardOutput output({}, 1024);
    std::vector<std::unique_ptr<Reactor>> reactors;
    for (int l = 0; l < loops; ++l) {
        reactors.push_back(std::make_unique<Reactor>(engine));
        Reactor& reactor = *reactors.back();
        auto running = std::make_shared<std::atomic<int>>(fibersPerLoop);
        for (int k = 0; k < fibersPerLoop; ++k) {
            reactor.spawn([&reactor, running, fiber = l * fibersPerLoop + k, lines] {
                for (int i = 0; i < lines; ++i) {
                    writeConsole(STDOUT_FILENO, consoleLine(fiber, i));
                }
                if (running->fetch_sub(1) == 1) {
                    reactor.stop();
                }
            });
        }
    }
    std::vector<std::thread> threads;
    for (const std::unique_ptr<Reactor>& reactor : reactors) {
        threads.emplace_back([&reactor = *reactor] { reactor.run(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return output.finish();
}

// Console lines written at once by many fibers, each waiting for its write meanwhile, come out
// whole, each fiber's in the order it wrote them; so do the lines longer than a pipe keeps whole,
// which go out in pieces.
TEST_P(Operations, ConsoleLinesOfManyFibersStayWholeAndInOrder) {
    constexpr int fibers = 24;
    constexpr int lines = 60;
    expectWholeLinesInOrder(consoleLinesOfLoops(GetParam(), 1, fibers, lines), fibers, lines);
}

// The same with two loops writing at once: a line that one loop writes whole never lands inside a
// long one that the other writes in pieces.
TEST_P(Operations, ConsoleLinesOfTwoLoopsStayWhole) {
    constexpr int fibersPerLoop = 12;
    constexpr int lines = 60;
    expectWholeLinesInOrder(consoleLinesOfLoops(GetParam(), 2, fibersPerLoop, lines),
                            2 * fibersPerLoop, lines);
}

// Lines that the fibers of one loop write while the pipe is full come out in the order in which
// they were written, as the access lines of requests in the order the requests finished: the
// kernel retries the writes that wait for a pipe newest first, and once reversed them.
TEST_P(Operations, ConsoleLinesOfOneLoopKeepTheirOrderThroughAStalledPipe) {
    constexpr int fibers = 32;
    constexpr int linesPerFiber = 30;
    const auto line = [](int number) {
        return "line " + std::to_string(number) + " " +
               std::string(static_cast<std::size_t>(number * 37 % 300), 'x') + "\n";
    };
    // The reader stays away until the pipe is full and writes wait, then reads slowly.
    CapturedStandardOutput output(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }, 1024);
    Reactor reactor(GetParam());
    int next = 0;
    int running = fibers;
    for (int k = 0; k < fibers; ++k) {
        reactor.spawn([&] {
            for (int i = 0; i < linesPerFiber; ++i) {
                writeConsole(STDOUT_FILENO, line(next++));
            }
            if (--running == 0) {
                reactor.stop();
            }
        });
    }
    reactor.run();
    const std::string& text = output.finish();

    int expected = 0;
    std::size_t at = 0;
    while (at < text.size() && expected < fibers * linesPerFiber) {
        const std::size_t end = text.find('\n', at);
        const std::string got = text.substr(at, end == std::string::npos ? end : end + 1 - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (got != line(expected)) {
            ADD_FAILURE() << "line " << expected << " expected, got: " << got.substr(0, 40);
            break;
        }
        ++expected;
    }
    EXPECT_EQ(expected, fibers * linesPerFiber);
    EXPECT_EQ(at, text.size());
}

// A loop stopped while its fibers wait for console writes into a full pipe ends only once every
// write has completed, each once: nothing that a completion refers to (the fiber, the copy of its
// line on the fiber's stack) goes before.
TEST_P(Operations, AStoppedLoopWaitsForTheCompletionsOfItsFibers) {
    constexpr int fibers = 8;
    std::atomic<int> writing{0};
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};
    std::string text;
    {
        CapturedStandardOutput output([&] {
            // Until the loop has stopped and has had time to end, nothing is read.
            while (writing.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(ended.load()) << "the loop ended with writes under way";
        });
        // The pipe is full before the fibers write.
        const std::string filler(65536, 'p');
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
        while (::write(STDOUT_FILENO, filler.data(), filler.size()) > 0) {
        }
        ::fcntl(STDOUT_FILENO, F_SETFL, flags);

        Reactor reactor(GetParam());
        for (int f = 0; f < fibers; ++f) {
            reactor.spawn([&, f] {
                writing.fetch_add(1);
                writeConsole(STDOUT_FILENO, consoleLine(f, 0));
                written.fetch_add(1);
            });
        }
        std::thread loop([&] {
            reactor.run();
            ended = true;
        });
        while (writing.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reactor.stop();
        loop.join();
        text = output.finish();
    }
    EXPECT_EQ(written.load(), fibers);
    text.erase(0, text.find_first_not_of('p'));
    expectWholeLinesInOrder(text, fibers, 1);
}

}  // namespace
}  // namespace depot::event
