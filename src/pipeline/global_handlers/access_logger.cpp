// Timing a request, composing its log line (padded, coloured by status and method) and writing it
// whole.

#include "pipeline/global_handlers/access_logger.hpp"

#include <termios.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "event/operations.hpp"
#include "pipeline/request_context.hpp"
#include "support/console_colours.hpp"
#include "support/duration_text.hpp"
#include "support/log_time.hpp"
#include "support/quoted_text.hpp"
#include "support/utf8.hpp"
#include "transport/send_completion.hpp"
#include "transport/transport_request.hpp"

namespace depot::pipeline {
namespace {

constexpr std::int64_t oneMinute = 60'000'000'000;
constexpr std::int64_t oneSecond = 1'000'000'000;

// A line longer than this is not kept for the next entry, so that one huge path or error text does
// not pin its memory on the thread for good.
constexpr std::size_t keptLineCapacity = 16 * 1024;

[[nodiscard]] std::string_view statusColour(int status) noexcept {
    if (status >= 100 && status < 200) {
        return support::colourGreyOnWhite;
    }
    if (status >= 200 && status < 300) {
        return support::colourWhiteOnGreen;
    }
    if (status >= 300 && status < 400) {
        return support::colourGreyOnWhite;
    }
    if (status >= 400 && status < 500) {
        return support::colourGreyOnYellow;
    }
    return support::colourWhiteOnRed;
}

// Methods compare exactly: "get" is not "GET" and takes the reset sequence.
[[nodiscard]] std::string_view methodColour(std::string_view method) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> colours{{
        {"GET", support::colourWhiteOnBlue},
        {"POST", support::colourWhiteOnCyan},
        {"PUT", support::colourGreyOnYellow},
        {"DELETE", support::colourWhiteOnRed},
        {"PATCH", support::colourWhiteOnGreen},
        {"HEAD", support::colourWhiteOnMagenta},
        {"OPTIONS", support::colourGreyOnWhite},
    }};
    for (const auto& [name, colour] : colours) {
        if (name == method) {
            return colour;
        }
    }
    return support::colourReset;
}

enum class Align { left, right };

// Pads to `width` characters counted as code points; a longer text is kept whole.
void appendPadded(std::string& out, std::string_view text, std::size_t width, Align align) {
    const std::size_t length = support::countCodePoints(text);
    const std::size_t padding = length < width ? width - length : 0;
    if (align == Align::right) {
        out.append(padding, ' ');
    }
    out += text;
    if (align == Align::left) {
        out.append(padding, ' ');
    }
}

// The line up to its latency: the tag, the time stamp, the status and the latency.
void appendLineHead(std::string& out, const AccessLogEntry& entry, bool colour) {
    out += accessLogTag;
    out += ' ';
    out += support::cachedLogTimeStamp(std::chrono::system_clock::to_time_t(entry.timestamp));

    out += " |";
    if (colour) {
        out += statusColour(entry.status);
    }
    out += ' ';
    std::array<char, 12> status{};
    const char* statusEnd =
        std::to_chars(status.data(), status.data() + status.size(), entry.status).ptr;
    appendPadded(out, {status.data(), static_cast<std::size_t>(statusEnd - status.data())}, 3,
                 Align::right);
    out += ' ';
    if (colour) {
        out += support::colourReset;
    }

    out += "| ";
    // Above a minute the fraction of a second is noise; the latency is cut to whole seconds.
    const std::int64_t latency =
        entry.latency > oneMinute ? entry.latency - entry.latency % oneSecond : entry.latency;
    // Written in place and then padded in front, which spares a string of its own.
    const std::size_t latencyStart = out.size();
    support::appendDurationText(out, latency);
    const std::size_t latencyLength =
        support::countCodePoints(std::string_view(out).substr(latencyStart));
    if (latencyLength < 13) {
        out.insert(latencyStart, 13 - latencyLength, ' ');
    }
}

// The rest of the line after the latency, its line feed and the error text.
void appendLineTail(std::string& out, const AccessLogEntry& entry, bool colour) {
    out += " | ";
    appendPadded(out, entry.clientAddress, 15, Align::right);

    out += " |";
    if (colour) {
        out += methodColour(entry.method);
    }
    out += ' ';
    appendPadded(out, entry.method, 7, Align::left);
    out += ' ';
    if (colour) {
        out += support::colourReset;
    }
    out += ' ';
    // Quoting keeps an entry on one line whatever the decoded path holds (a %0A becomes \n).
    support::appendQuoted(out, entry.path);
    out += '\n';
    out += entry.errorText;
}

// One buffer per thread, reused across entries. Connections share a thread as fibers, but nothing
// from the composition of a line to the start of its write can suspend, and a write that waits for
// the loop's ring writes a copy of its own, so no other entry can touch the buffer in between.
std::string& lineBuffer() {
    thread_local std::string line;
    return line;
}

void writeLine(int fd, std::string& line) noexcept {
    event::writeConsole(fd, line);
    if (line.capacity() > keptLineCapacity) {
        std::string().swap(line);
    }
}

}  // namespace

// The entry of a request whose answer is still being sent when the chain returns. All of its line
// but the time stamp and the latency, which are taken once the last byte has been handed to the
// socket, is composed at once: what waits with a parked connection is that text, not the
// request's fields.
class AccessLogger::PendingEntry final : public transport::SendCompletion {
public:
    PendingEntry(const AccessLogger& logger,
                 std::chrono::steady_clock::time_point start,
                 const AccessLogEntry& entry)
        : logger_(logger), start_(start), status_(entry.status) {
        appendLineTail(tail_, entry, logger.colour_);
    }

    void complete() noexcept override {
        try {
            const auto end = logger_.monotonicNow_();
            AccessLogEntry entry;
            entry.timestamp = logger_.wallNow_();
            entry.status = status_;
            entry.latency =
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start_).count();
            std::string& line = lineBuffer();
            line.clear();
            appendLineHead(line, entry, logger_.colour_);
            line += tail_;
            writeLine(logger_.outputFd_, line);
        } catch (const std::bad_alloc&) {
            // No memory for the line: this entry is lost, the connection goes on.
        }
    }

private:
    const AccessLogger& logger_;
    std::chrono::steady_clock::time_point start_;
    int status_;
    std::string tail_;
};

void appendAccessLogLine(std::string& out, const AccessLogEntry& entry, bool colour) {
    appendLineHead(out, entry, colour);
    appendLineTail(out, entry, colour);
}

bool decideColour(const char* term, int fd) noexcept {
    if (term != nullptr && std::string_view(term) == "dumb") {
        return false;
    }
    // tcgetattr is the TCGETS ioctl: it succeeds exactly for a terminal.
    termios attributes{};
    return ::tcgetattr(fd, &attributes) == 0;
}

AccessLogger::AccessLogger(AccessLoggerConfig config)
    : outputFd_(config.outputFd),
      colour_(
          decideColour(config.term ? config.term->c_str() : std::getenv("TERM"), config.outputFd)),
      monotonicNow_(std::move(config.monotonicNow)),
      wallNow_(std::move(config.wallNow)),
      skipPaths_(std::move(config.skipPaths)) {
    if (!monotonicNow_) {
        monotonicNow_ = [] { return std::chrono::steady_clock::now(); };
    }
    if (!wallNow_) {
        wallNow_ = [] { return std::chrono::system_clock::now(); };
    }
    // What every line needs is set up now, not by the first line (the local time zone, what the
    // console's descriptors are): a line is written after its answer has gone out, and the first
    // one would otherwise come after those of requests that its client made next, on other loops.
    ::tzset();
    event::prepareConsoleWrites();
}

bool AccessLogger::skips(std::string_view path) const noexcept {
    return std::find(skipPaths_.begin(), skipPaths_.end(), path) != skipPaths_.end();
}

void AccessLogger::operator()(RequestContext& context) const {
    const transport::TransportRequest& request = context.request();
    if (!skipPaths_.empty() && skips(request.path)) {
        context.advance();
        return;
    }
    const auto start = monotonicNow_();
    // Captured before the rest of the chain runs: a later handler that rewrites the request's path
    // must not change what is logged.
    std::string path;
    path.reserve(request.path.size() + 1 + request.rawQuery.size());
    path += request.path;
    if (!request.rawQuery.empty()) {
        path += '?';
        path += request.rawQuery;
    }

    context.advance();

    const auto end = monotonicNow_();
    const std::string clientAddress = context.clientAddress();
    const std::string errorText = context.errors().formatErrors();
    AccessLogEntry entry{
        .timestamp = {},
        .status = context.response().status(),
        .latency = 0,
        .clientAddress = clientAddress,
        .method = context.request().method,
        .path = path,
        .errorText = errorText,
        .bodySize = context.response().bodySize(),
    };
    if (context.response().stillSending()) {
        // The rest of the answer is sent after the chain has returned: the entry is written, and
        // its latency taken, once the last byte has been handed to the socket.
        context.response().whenSent(std::make_unique<PendingEntry>(*this, start, entry));
        return;
    }
    entry.timestamp = wallNow_();
    entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    std::string& line = lineBuffer();
    line.clear();
    appendAccessLogLine(line, entry, colour_);
    writeLine(outputFd_, line);
}

Handler makeAccessLogger() {
    return makeAccessLogger(AccessLoggerConfig{});
}

Handler makeAccessLogger(AccessLoggerConfig config) {
    return Handler{AccessLogger(std::move(config)), "depot::pipeline::AccessLogger"};
}

}  // namespace depot::pipeline
