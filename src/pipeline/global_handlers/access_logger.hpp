#pragma once

// The access log, the first global handler: one line for every request, written after the rest of
// the chain has run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/handler.hpp"

namespace depot::pipeline {

// The word that opens every access-log line.
inline constexpr std::string_view accessLogTag = "[DEPOT]";

// What one access-log entry reports; the views must outlive the call that prints it.
struct AccessLogEntry {
    std::chrono::system_clock::time_point timestamp;  // when the rest of the chain returned
    int status = 200;
    std::int64_t latency = 0;  // nanoseconds, from a monotonic clock
    std::string_view clientAddress;
    std::string_view method;
    std::string_view path;       // the logged path: the decoded path, "?" and the raw query if any
    std::string_view errorText;  // the request's private errors as formatErrors gives them
    std::int64_t bodySize = -1;  // gathered for completeness; not printed
};

// Appends the entry's line and its error text to `out`:
//   [DEPOT] 2026/12/14 - 08:00:00 | 200 |     123.456µs |       127.0.0.1 | GET      "/"\n
// then errorText unchanged. The time stamp is local time; the latency is cut to whole seconds
// above one minute; widths (3, 13, 15 and 7) count code points and never cut a longer value; the
// path is quoted with appendQuoted. With `colour`, the status and the method are wrapped in their
// colour sequences and the reset sequence.
void appendAccessLogLine(std::string& out, const AccessLogEntry& entry, bool colour);

// The colour decision: true when `term` (the value of TERM, null when unset) is not exactly "dumb"
// and `fd` is a terminal (its terminal attributes can be read). The terminal is not queried for
// "dumb".
[[nodiscard]] bool decideColour(const char* term, int fd) noexcept;

// How an AccessLogger is built. The defaults are the server's: standard output, TERM from the
// environment, the system clocks, nothing skipped.
struct AccessLoggerConfig {
    int outputFd = 1;
    // The value of TERM for the colour decision; nullopt reads the environment.
    std::optional<std::string> term;
    // Clocks; an empty function means the system's steady and wall clocks.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    std::function<std::chrono::system_clock::time_point()> wallNow;
    // Decoded request paths that get no entry; empty, as in the server, means no test per request.
    std::vector<std::string> skipPaths;
};

// Writes one entry per request that runs through it, after the rest of the chain has returned,
// whole in one console write, so that no other console text of the process comes inside it. An
// answer that is still being sent then has its entry written, and its latency taken, once its last
// byte has been handed to the socket or the connection has failed; the entries of one connection
// keep the order of its requests. The colour decision is made once, at construction, for the
// output descriptor. Immutable afterwards, so one logger serves every thread without a lock; it
// must outlive the connections it logs for.
class AccessLogger {
public:
    explicit AccessLogger(AccessLoggerConfig config = {});

    // Runs the rest of the chain through `context.advance()`, then writes the entry. A failure that
    // escapes the rest of the chain passes through without an entry.
    void operator()(RequestContext& context) const;

    [[nodiscard]] bool colour() const noexcept { return colour_; }

private:
    class PendingEntry;
    [[nodiscard]] bool skips(std::string_view path) const noexcept;

    int outputFd_;
    bool colour_;
    std::function<std::chrono::steady_clock::time_point()> monotonicNow_;
    std::function<std::chrono::system_clock::time_point()> wallNow_;
    std::vector<std::string> skipPaths_;
};

// The access logger with its default configuration: one line per request on standard output,
// coloured when TERM is not "dumb" and standard output is a terminal.
[[nodiscard]] Handler makeAccessLogger();
// The access logger built from `config`.
[[nodiscard]] Handler makeAccessLogger(AccessLoggerConfig config);

}  // namespace depot::pipeline
