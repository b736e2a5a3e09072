#include "support/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace depot::support {
namespace {

// Reads `fd` to its end in small pieces with a pause after each, so that a pipe stays full and
// every long write to it comes back short.
std::string readSlowly(int fd) {
    std::string all;
    std::array<char, 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            return all;
        }
        all.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

TEST(Console, EntriesFromSeveralThreadsStayWholeThroughASlowPipe) {
    constexpr int writers = 3;
    constexpr int entriesPerWriter = 6;
    // Far beyond what a pipe keeps whole in one write, mixed with short diagnostic-sized lines.
    constexpr std::array<std::size_t, 2> entrySizes = {64 * 1024, 100};
    std::array<int, 2> pipeEnds{};
    ASSERT_EQ(::pipe(pipeEnds.data()), 0);
    std::string output;
    std::thread reader([&] { output = readSlowly(pipeEnds[0]); });

    std::latch start(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 0; i < entriesPerWriter; ++i) {
                std::string entry(entrySizes[static_cast<std::size_t>(i) % entrySizes.size()] - 1,
                                  static_cast<char>('a' + w));
                entry += '\n';
                writeConsole(pipeEnds[1], entry);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ::close(pipeEnds[1]);
    reader.join();
    ::close(pipeEnds[0]);

    // Every line is one writer's letter from end to end, at one of the sizes written.
    std::array<int, writers> linesOf{};
    std::size_t lineStart = 0;
    while (lineStart < output.size()) {
        const std::size_t end = output.find('\n', lineStart);
        ASSERT_NE(end, std::string::npos) << "the output ends inside an entry";
        const std::string_view line(output.data() + lineStart, end - lineStart);
        const char letter = line.front();
        ASSERT_TRUE(letter >= 'a' && letter < 'a' + writers);
        ASSERT_EQ(line.find_first_not_of(letter), std::string_view::npos)
            << "an entry of '" << letter << "' holds bytes of another at offset "
            << line.find_first_not_of(letter);
        EXPECT_TRUE(line.size() + 1 == entrySizes[0] || line.size() + 1 == entrySizes[1])
            << line.size();
        ++linesOf[static_cast<std::size_t>(letter - 'a')];
        lineStart = end + 1;
    }
    for (const int count : linesOf) {
        EXPECT_EQ(count, entriesPerWriter);
    }
}

// A text in parts (empty ones among them, more than one writev takes) comes out whole and in
// order, also when the pipe takes it a piece at a time and pieces end inside parts.
TEST(Console, TextInPartsComesOutWholeThroughASlowPipe) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 40; ++i) {
        texts.emplace_back(i % 5 == 0 ? 0 : 997 * i, static_cast<char>('a' + i % 26));
    }
    const std::vector<std::string_view> parts(texts.begin(), texts.end());
    std::string expected;
    for (const std::string& text : texts) {
        expected += text;
    }
    std::array<int, 2> pipeEnds{};
    ASSERT_EQ(::pipe(pipeEnds.data()), 0);
    std::string output;
    std::thread reader([&] { output = readSlowly(pipeEnds[0]); });
    writeConsole(pipeEnds[1], parts);
    ::close(pipeEnds[1]);
    reader.join();
    ::close(pipeEnds[0]);
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "the parts came out changed or out of order";
}

TEST(ConsoleDeathTest, WriteToAPipeWithoutReaderEndsTheProcessAsSigpipeDoes) {
    std::array<int, 2> pipeEnds{};
    ASSERT_EQ(::pipe(pipeEnds.data()), 0);
    ::close(pipeEnds[0]);
    EXPECT_EXIT(
        {
            ignoreBrokenPipeSignal();
            writeConsole(pipeEnds[1], "lost\n");
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGPIPE), "");
    ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace depot::support
