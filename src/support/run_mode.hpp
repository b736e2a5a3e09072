#pragma once

// The run mode of the process (debug, release or test), which decides what the console shows.

#include <optional>
#include <string_view>

namespace depot::support {

// The process-wide run mode. It changes console output only.
enum class RunMode { debug, release, test };

// The name of the environment variable that selects the mode.
inline constexpr std::string_view runModeVariable = "DEPOT_MODE";

// Maps the variable's value to a mode: unset or empty is debug; otherwise the value must be exactly
// "debug", "release" or "test". Returns nothing for any other value.
[[nodiscard]] std::optional<RunMode> parseRunMode(const char* value) noexcept;

// Reads the variable once and fixes the mode for the life of the process. An unknown value is a
// fatal start-up failure (panic, exit status 2) before anything is printed.
void establishRunMode();

// The mode fixed by establishRunMode or setRunMode; before either, the variable's mode (debug for
// an unknown value).
[[nodiscard]] RunMode runMode() noexcept;
[[nodiscard]] inline bool isDebugMode() noexcept {
    return runMode() == RunMode::debug;
}

// Selects the mode from code, before the server is assembled (and for tests that exercise
// mode-dependent output in-process).
void setRunMode(RunMode mode) noexcept;
inline void setRunModeForTesting(RunMode mode) noexcept {
    setRunMode(mode);
}

}  // namespace depot::support
