#pragma once

// Which kernel interface the event loops wait on: epoll everywhere, io_uring where the kernel and
// the container let the process use it. The operator chooses with DEPOT_ENGINE; nothing a client or
// the console sees depends on the choice.

#include <optional>
#include <string>
#include <string_view>

namespace depot::event {

enum class Engine { epoll, ioUring };

// The engine's name as DEPOT_ENGINE spells it: "epoll" or "io_uring".
[[nodiscard]] std::string_view engineName(Engine engine) noexcept;

// The outcome of reading a DEPOT_ENGINE value: the engine, or why the process cannot start.
struct EngineChoice {
    std::optional<Engine> engine;
    std::string refusal;
};

// Reads a DEPOT_ENGINE value (null when the variable is unset). Unset, empty and "auto" take
// io_uring where a ring can be set up with every operation the loops use, and epoll otherwise;
// "epoll" takes epoll; "io_uring" takes io_uring, or refuses when the kernel does. Any other
// value refuses.
[[nodiscard]] EngineChoice chooseEngine(const char* setting);

// Fixes the engine of every loop made from now on. Call it once at start, before any loop exists.
void useEngine(Engine engine) noexcept;

// The engine fixed by useEngine, or else the one DEPOT_ENGINE chooses (decided on the first call):
// the in-process servers of the tests follow the variable as the program does. Throws
// std::runtime_error with the refusal when the variable refuses.
[[nodiscard]] Engine configuredEngine();

}  // namespace depot::event
