// Reading DEPOT_ENGINE and keeping the process's choice.

#include "event/engine.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "event/ring.hpp"

namespace depot::event {
namespace {

// -1 while nothing is fixed, else the Engine's value.
std::atomic<int> fixedEngine{-1};

}  // namespace

std::string_view engineName(Engine engine) noexcept {
    return engine == Engine::ioUring ? "io_uring" : "epoll";
}

EngineChoice chooseEngine(const char* setting) {
    // Building a string_view from a null pointer is undefined, so an unset variable becomes an
    // empty view and shares the branch for empty values.
    const std::string_view value = setting == nullptr ? std::string_view() : setting;
    if (value == "epoll") {
        return {Engine::epoll, {}};
    }
    // Matching is exact, so "EPOLL" falls through to the final refusal without probing a ring.
    if (value.empty() || value == "auto" || value == "io_uring") {
        const std::string refusal = Ring::refusal();
        if (refusal.empty()) {
            return {Engine::ioUring, {}};
        }
        if (value == "io_uring") {
            return {std::nullopt, "DEPOT_ENGINE=io_uring, but this system refuses io_uring (" +
                                      refusal + "); unset it or set DEPOT_ENGINE=epoll"};
        }
        // Only unset, empty or "auto" get here; the ring's reason is dropped and epoll is used
        // silently.
        return {Engine::epoll, {}};
    }
    return {std::nullopt, "DEPOT_ENGINE must be auto, epoll or io_uring, not \"" +
                              std::string(value) + "\""};
}

void useEngine(Engine engine) noexcept {
    fixedEngine.store(static_cast<int>(engine));
}

Engine configuredEngine() {
    // Read first on each call, so an engine fixed by useEngine overrides even a choice already
    // cached below.
    const int fixed = fixedEngine.load();
    if (fixed >= 0) {
        return static_cast<Engine>(fixed);
    }
    static std::once_flag once;
    static EngineChoice choice;
    // Concurrent first callers wait here for one probe and then share its result.
    std::call_once(once, [] { choice = chooseEngine(std::getenv("DEPOT_ENGINE")); });
    // A refusal is cached too, so later calls that reach this point throw again without probing.
    if (!choice.engine) {
        throw std::runtime_error(choice.refusal);
    }
    return *choice.engine;
}

}  // namespace depot::event
