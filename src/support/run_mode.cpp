// Taking the run mode from the environment once, and setting it.

#include "support/run_mode.hpp"

#include <cstdlib>
#include <string>

#include "support/fatal.hpp"

namespace depot::support {
namespace {

// Until the mode is established or set, it is read from the environment on first use (with an
// unknown value taken as debug): programs other than the server, such as tests, then still honour
// the variable. The server establishes it first thing, before any other thread exists.
std::optional<RunMode> currentMode;

RunMode modeFromEnvironment() noexcept {
    return parseRunMode(std::getenv(std::string(runModeVariable).c_str())).value_or(RunMode::debug);
}

}  // namespace

std::optional<RunMode> parseRunMode(const char* value) noexcept {
    const std::string_view text = value == nullptr ? std::string_view{} : std::string_view{value};
    if (text.empty() || text == "debug") {
        return RunMode::debug;
    }
    if (text == "release") {
        return RunMode::release;
    }
    if (text == "test") {
        return RunMode::test;
    }
    return std::nullopt;
}

void establishRunMode() {
    const char* value = std::getenv(std::string(runModeVariable).c_str());
    const std::optional<RunMode> mode = parseRunMode(value);
    if (!mode) {
        panicAtStartup(std::string("depot mode unknown: ") + value +
                       " (available mode: debug release test)");
    }
    currentMode = *mode;
}

RunMode runMode() noexcept {
    if (!currentMode) {
        currentMode = modeFromEnvironment();
    }
    return *currentMode;
}

void setRunMode(RunMode mode) noexcept {
    currentMode = mode;
}

}  // namespace depot::support
