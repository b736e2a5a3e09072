#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace depot::testing {

// A program started for a test, with its standard output and error captured. The destructor ends
// it (by its PID) if it still runs.
class ChildProcess {
public:
    // What the program gets as descriptors 0, 1 and 2: the test's standard input and pipes that
    // capture its output, or nothing at all (all three closed, as some supervisors start programs).
    enum class StandardDescriptors { captured, closed };

    // The limit on open descriptors that the program starts with: `soft`, and `hard` as the most
    // it may raise that to. An int sets both; 0 leaves the test's own limit.
    struct OpenFileLimit {
        OpenFileLimit(int both = 0) noexcept : soft(both), hard(both) {}  // NOLINT: implicit
        OpenFileLimit(int softLimit, int hardLimit) noexcept : soft(softLimit), hard(hardLimit) {}
        int soft;
        int hard;
    };

    // Runs `program` in `directory` with exactly `environment` ("NAME=value" entries), under
    // `maxOpenFiles`.
    ChildProcess(const std::string& program,
                 const std::string& directory,
                 const std::vector<std::string>& environment,
                 OpenFileLimit maxOpenFiles = {},
                 StandardDescriptors standard = StandardDescriptors::captured);
    // The same with arguments: `command` is the program followed by its arguments.
    ChildProcess(const std::vector<std::string>& command,
                 const std::string& directory,
                 const std::vector<std::string>& environment,
                 OpenFileLimit maxOpenFiles = {},
                 StandardDescriptors standard = StandardDescriptors::captured);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until it holds `text` or the timeout passes; returns all of it so far.
    std::string waitForOutput(const std::string& text,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit; the exit status, or nothing on timeout (or death by a signal).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything captured so far.
    const std::string& output();
    const std::string& errors();
    void terminate();
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
    void drain(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string output_;
    std::string errors_;
    bool exited_ = false;
};

// The test's environment without DEPOT_MODE, plus `extra` entries.
[[nodiscard]] std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

}  // namespace depot::testing
