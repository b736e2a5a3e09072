/*
 * Pins the access log line byte for byte, then the handler that writes it. The line tests format
 * hand-built entries through lineFor, and the colour decision is tried on a pseudo-terminal and on
 * a pipe. The last tests put the logger at the head of a handler chain, run it through ChainRun
 * and read what arrived at the descriptor. They replace the clocks through fixedClockConfig, so
 * time and latency are known in advance.
 */
#include "pipeline/global_handlers/access_logger.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pipeline/request_context.hpp"
#include "pipeline/router.hpp"
#include "support/memory_connection.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::pipeline {
namespace {

using namespace std::chrono_literals;

// Latencies in the entries count nanoseconds, so 61'700'000 * us is 61.7 seconds.
constexpr std::int64_t us = 1'000;
constexpr std::int64_t s = 1'000'000'000;

// 14 December 2026, 08:00:00 in the process's time zone.
std::chrono::system_clock::time_point decemberMorning() {
    // mktime reads these fields as local time, so a line that prints local time shows 08:00:00
    // whatever zone the test runs in.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    // Months count from 0, so 11 is December.
    local.tm_mon = 11;
    local.tm_mday = 14;
    local.tm_hour = 8;
    // A negative value lets mktime find out whether summer time applies. A fixed 0 would move the
    // hour in zones that have summer time in December.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Ends at the bar before the status. In the coloured form the escape sequence comes right after
// that bar, so the same prefix serves both forms.
constexpr std::string_view linePrefix = "[DEPOT] 2026/12/14 - 08:00:00 |";

std::string lineFor(const AccessLogEntry& entry, bool colour) {
    std::string line;
    appendAccessLogLine(line, entry, colour);
    return line;
}

struct LineCase {
    const char* what;
    int status;
    std::int64_t latency;
    std::string_view clientAddress;
    std::string_view method;
    std::string_view path;
    std::string_view errorText;
    std::string_view expected;  // the line after linePrefix
};

// Short fields are padded and long ones widen the line: the status is right-aligned in 3 columns,
// the latency in 13, the client address in 15, and the method is left-aligned in 7. Columns count
// characters, not bytes: 123.456 with its unit is nine characters, the two-byte micro sign being
// one of them, and so gets four spaces of padding after the separating one.
constexpr LineCase plainLines[] = {
    {"the reference line", 200, 123'456, "127.0.0.1", "GET", "/", "",
     " 200 |     123.456\u00B5s |       127.0.0.1 | GET      \"/\"\n"},
    {"a query", 200, 85'200, "127.0.0.1", "GET", "/a?b=c", "",
     " 200 |        85.2\u00B5s |       127.0.0.1 | GET      \"/a?b=c\"\n"},
    {"a decoded line feed and bytes outside UTF-8", 404, 999, "127.0.0.1", "GET", "/a\nb\xFF", "",
     " 404 |         999ns |       127.0.0.1 | GET      \"/a\\nb\\xff\"\n"},
    {"printable characters beyond ASCII", 200, 1'500, "127.0.0.1", "HEAD", "/caf\u00E9", "",
     " 200 |         1.5\u00B5s |       127.0.0.1 | HEAD     \"/caf\u00E9\"\n"},
    {"a method longer than seven", 404, 2 * s, "127.0.0.1", "PROPFIND", "/", "",
     " 404 |            2s |       127.0.0.1 | PROPFIND  \"/\"\n"},
    {"a short IPv6 address", 200, 0, "2001:db8::1", "GET", "/", "",
     " 200 |            0s |     2001:db8::1 | GET      \"/\"\n"},
    {"a long IPv6 address", 200, 0, "2001:db8:85a3::8a2e:370:7334", "GET", "/", "",
     " 200 |            0s | 2001:db8:85a3::8a2e:370:7334 | GET      \"/\"\n"},
    {"no client address", 200, 0, "", "GET", "/", "",
     " 200 |            0s |                 | GET      \"/\"\n"},
    {"over a minute: cut to whole seconds", 200, 61'700'000 * us, "::1", "GET", "/", "",
     " 200 |          1m1s |             ::1 | GET      \"/\"\n"},
    {"exactly a minute", 200, 60 * s, "::1", "GET", "/", "",
     " 200 |          1m0s |             ::1 | GET      \"/\"\n"},
    {"just under a minute keeps its fraction", 200, 59'999'900 * us, "::1", "GET", "/", "",
     " 200 |      59.9999s |             ::1 | GET      \"/\"\n"},
    {"status widths", 5, 0, "::1", "GET", "/", "",
     "   5 |            0s |             ::1 | GET      \"/\"\n"},
    {"a status wider than three", 1000, 0, "::1", "GET", "/", "",
     " 1000 |            0s |             ::1 | GET      \"/\"\n"},
    {"the HTTP/2 preface", 404, 0, "127.0.0.1", "PRI", "*", "",
     " 404 |            0s |       127.0.0.1 | PRI      \"*\"\n"},
    {"error text follows the line", 500, 0, "127.0.0.1", "GET", "/x",
     "Error #01: boom\n     Meta: m\n",
     " 500 |            0s |       127.0.0.1 | GET      \"/x\"\nError #01: boom\n     Meta: m\n"},
};

// The path is quoted and escaped, so a line feed in it cannot start a new log line: it comes out
// as a backslash and an n, and the invalid byte 0xFF as \xff, while a printable é stays. The error
// text is appended as it is, with its own line feeds.
TEST(AccessLogLine, PlainForm) {
    for (const LineCase& c : plainLines) {
        const AccessLogEntry entry{decemberMorning(), c.status, c.latency,   c.clientAddress,
                                   c.method,          c.path,   c.errorText, 0};
        EXPECT_EQ(lineFor(entry, false), std::string(linePrefix) + std::string(c.expected))
            << c.what;
    }
}

// Only the status and the method are coloured. The colour takes in the space on either side of the
// field and is reset before the next bar or the quoted path.
TEST(AccessLogLine, ColouredReferenceLine) {
    const AccessLogEntry entry{decemberMorning(), 200, 123'456, "127.0.0.1", "GET", "/", "", 0};
    EXPECT_EQ(lineFor(entry, true),
              "[DEPOT] 2026/12/14 - 08:00:00 |\x1b[97;42m 200 \x1b[0m|     123.456\u00B5s |       "
              "127.0.0.1 "
              "|\x1b[97;44m GET     \x1b[0m \"/\"\n");
}

// The cases sit at the edges of the hundreds. 1xx and 3xx share one colour, and a status outside
// 100 to 499, such as 99 or 600, gets the same one as 500.
TEST(AccessLogLine, StatusColours) {
    struct Case {
        int status;
        std::string_view colour;
    };
    constexpr Case cases[] = {
        {99, "\x1b[97;41m"},  {100, "\x1b[90;47m"}, {101, "\x1b[90;47m"}, {200, "\x1b[97;42m"},
        {204, "\x1b[97;42m"}, {206, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {301, "\x1b[90;47m"},
        {304, "\x1b[90;47m"}, {400, "\x1b[90;43m"}, {404, "\x1b[90;43m"}, {499, "\x1b[90;43m"},
        {500, "\x1b[97;41m"}, {503, "\x1b[97;41m"}, {600, "\x1b[97;41m"},
    };
    for (const Case& c : cases) {
        const AccessLogEntry entry{decemberMorning(), c.status, 0, "127.0.0.1", "GET", "/", "", 0};
        char shown[16];
        std::snprintf(shown, sizeof shown, "%3d", c.status);
        // The bars on both sides tie the match to the status field; the method further along the
        // line has an escape sequence of its own.
        const std::string field = "|" + std::string(c.colour) + " " + shown + " \x1b[0m|";
        EXPECT_NE(lineFor(entry, true).find(field), std::string::npos) << c.status;
    }
}

// Methods are matched exactly, so "get" counts as unknown. An unknown method gets the reset
// sequence in place of a colour, which leaves the layout of the line the same.
TEST(AccessLogLine, MethodColours) {
    struct Case {
        std::string_view method;
        std::string_view colour;
    };
    constexpr Case cases[] = {
        {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
        {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
        {"OPTIONS", "\x1b[90;47m"}, {"get", "\x1b[0m"},       {"PRI", "\x1b[0m"},
        {"PROPFIND", "\x1b[0m"},
    };
    for (const Case& c : cases) {
        const AccessLogEntry entry{decemberMorning(), 200, 0, "127.0.0.1", c.method, "/", "", 0};
        std::string padded(c.method);
        // The maximum keeps resize from cutting a longer name: "GET" grows to seven characters,
        // "PROPFIND" stays at eight.
        padded.resize(std::max<std::size_t>(padded.size(), 7), ' ');
        const std::string field = "|" + std::string(c.colour) + " " + padded + " \x1b[0m \"/\"\n";
        EXPECT_NE(lineFor(entry, true).find(field), std::string::npos) << c.method;
    }
}

// A pseudo-terminal pair; the logger writes to the replica side, the test reads the primary side.
struct PseudoTerminal {
    int primary = -1;
    int replica = -1;
    PseudoTerminal() { EXPECT_EQ(::openpty(&primary, &replica, nullptr, nullptr, nullptr), 0); }
    ~PseudoTerminal() {
        ::close(primary);
        ::close(replica);
    }
};

// Colour needs both conditions: the descriptor is a terminal, and TERM is not exactly "dumb". The
// two loggers at the end show that the configured descriptor and term reach the same decision.
TEST(AccessLoggerColour, OnlyOnATerminalAndNotForDumb) {
    PseudoTerminal terminal;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    EXPECT_TRUE(decideColour("xterm-256color", terminal.replica));
    EXPECT_TRUE(decideColour(nullptr, terminal.replica));  // unset is not "dumb"
    EXPECT_TRUE(decideColour("DUMB", terminal.replica));   // compared exactly
    EXPECT_FALSE(decideColour("dumb", terminal.replica));
    EXPECT_FALSE(decideColour("xterm", pipeFds[1]));
    EXPECT_FALSE(decideColour("xterm", -1));

    AccessLoggerConfig onTerminal;
    onTerminal.outputFd = terminal.replica;
    onTerminal.term = "xterm";
    EXPECT_TRUE(AccessLogger(onTerminal).colour());
    AccessLoggerConfig onPipe;
    onPipe.outputFd = pipeFds[1];
    onPipe.term = "xterm";
    EXPECT_FALSE(AccessLogger(onPipe).colour());

    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// One request from 127.0.0.1 run through `chain`, as the Router would run it.
struct ChainRun {
    transport::TransportRequest request;
    testing::MemoryConnection io;
    // The response is built from request and io, and the context from router. Members are
    // initialised in declaration order and destroyed in reverse, so these three must stay declared
    // ahead of their users.
    transport::TransportResponse response{request, io};
    Router router;
    RequestContext context{router};

    ChainRun(std::string_view method, std::string_view path, std::string_view rawQuery) {
        request.method = method;
        request.path = path;
        request.rawQuery = rawQuery;
        request.remoteAddress = "127.0.0.1:40000";
        context.reset(request, response);
    }
    void run(const HandlerChain& chain) {
        // The chain has to be set before advance, which starts its first handler.
        context.restartChain(chain);
        context.advance();
    }
};

// Clocks that show decemberMorning() and a latency of exactly `latency` for every entry.
AccessLoggerConfig fixedClockConfig(int outputFd, std::chrono::nanoseconds latency) {
    AccessLoggerConfig config;
    config.outputFd = outputFd;
    config.term = "xterm";
    config.wallNow = [] { return decemberMorning(); };
    // Even calls give 0 and odd calls give `latency`, so an entry that takes one reading before
    // the chain and one after it measures exactly that: for 1500ms the readings run 0, 1.5s, 0,
    // 1.5s. A further reading per entry would upset the alternation. The shared pointer keeps one
    // count across copies of the configuration.
    config.monotonicNow = [latency, calls = std::make_shared<int>(0)] {
        return std::chrono::steady_clock::time_point(latency * ((*calls)++ % 2));
    };
    return config;
}

// Every write(2) into one end of a packet socket pair arrives as one message at the other end.
struct MessageSink {
    int fds[2] = {-1, -1};
    MessageSink() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
    ~MessageSink() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    [[nodiscard]] int writeEnd() const { return fds[1]; }
    // The next message, or nullopt when none is waiting.
    std::optional<std::string> next() const {
        // A packet socket throws away what does not fit the buffer, so this must be larger than
        // any line the tests write.
        std::string message(64 * 1024, '\0');
        // Nothing waiting must give an error at once rather than block, as the tests also ask for
        // messages that should not exist.
        const ssize_t n = ::recv(fds[0], message.data(), message.size(), MSG_DONTWAIT);
        if (n < 0) {
            return std::nullopt;
        }
        message.resize(static_cast<std::size_t>(n));
        return message;
    }
};

// The path is taken before the chain runs and the status and errors after it: the handler's
// "/rewritten" is not logged, its 500 and "boom" are. The query follows the path still encoded, as
// %20. Line and error text arrive as one message, so the sink is empty after it.
TEST(AccessLogger, OneWriteAfterTheChainWithThePathAsReceived) {
    MessageSink sink;
    const HandlerChain chain{
        makeAccessLogger(fixedClockConfig(sink.writeEnd(), 1500ms)),
        Handler{[&sink](RequestContext& context) {
                    EXPECT_FALSE(sink.next().has_value());  // nothing before the chain returns
                    context.request().path = "/rewritten";
                    context.response().setStatus(500);
                    context.addError(std::make_exception_ptr(std::runtime_error("boom")));
                },
                "failing"},
    };
    ChainRun request("GET", "/a b\n", "x=%201");
    request.run(chain);

    EXPECT_EQ(sink.next(),
              std::string(linePrefix) +
                  " 500 |          1.5s |       127.0.0.1 | GET      \"/a b\\n?x=%201\"\n"
                  "Error #01: boom\n");
    EXPECT_FALSE(sink.next().has_value());
}

TEST(AccessLogger, ColouredOnATerminal) {
    PseudoTerminal terminal;
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal.replica, &raw), 0);
    ::cfmakeraw(&raw);  // no "\r" before each "\n" on the way through
    ASSERT_EQ(::tcsetattr(terminal.replica, TCSANOW, &raw), 0);

    const HandlerChain chain{
        makeAccessLogger(fixedClockConfig(terminal.replica, 85200ns)),
        Handler{[](RequestContext& context) { context.response().setStatus(404); }, "missing"}};
    ChainRun request("HEAD", "/", "");
    request.run(chain);

    pollfd ready{terminal.primary, POLLIN, 0};
    // The limit of five seconds makes the test fail instead of hanging in read when nothing was
    // written.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    std::string text(4096, '\0');
    const ssize_t n = ::read(terminal.primary, text.data(), text.size());
    ASSERT_GT(n, 0);
    text.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(text, std::string(linePrefix) +
                        "\x1b[90;43m 404 \x1b[0m|        85.2\u00B5s |       127.0.0.1 "
                        "|\x1b[97;45m HEAD    \x1b[0m \"/\"\n");
}

TEST(AccessLogger, NoEntryForASkippedPathOrAnEscapingFailure) {
    MessageSink sink;
    AccessLoggerConfig config = fixedClockConfig(sink.writeEnd(), 0ns);
    // Skipped paths are compared whole, not as prefixes: "/healthy" below is still logged.
    config.skipPaths = {"/health"};
    const HandlerChain chain{makeAccessLogger(config)};
    ChainRun skipped("GET", "/health", "");
    skipped.run(chain);
    EXPECT_FALSE(sink.next().has_value());
    ChainRun other("GET", "/healthy", "");
    other.run(chain);
    EXPECT_TRUE(sink.next().has_value());

    const HandlerChain failing{
        makeAccessLogger(fixedClockConfig(sink.writeEnd(), 0ns)),
        Handler{[](RequestContext&) { throw std::runtime_error("escapes"); }, "throws"}};
    ChainRun failed("GET", "/", "");
    // The exception passes through the logger to the caller. The entry is written only once the
    // chain has returned normally, so none appears.
    EXPECT_THROW(failed.run(failing), std::runtime_error);
    EXPECT_FALSE(sink.next().has_value());
}

}  // namespace
}  // namespace depot::pipeline
