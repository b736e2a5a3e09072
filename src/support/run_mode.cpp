#include "support/run_mode.hpp"

#include <cstdlib>
#include <string>

#include "support/fatal.hpp"

namespace depot::support {
namespace {

// Written once before any other thread exists, read-only afterwards.
RunMode currentMode = RunMode::debug;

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

RunMode runMode() noexcept { return currentMode; }

void setRunMode(RunMode mode) noexcept { currentMode = mode; }

}  // namespace depot::support
