#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace depot::support {

// The program counters of one thread's stack, innermost first.
struct StackTrace {
    std::vector<std::uintptr_t> frames;
};

// Captures the calling thread's stack, leaving out the `skip` innermost frames besides this
// function's own.
[[nodiscard]] StackTrace captureStackTrace(int skip = 0);

// One block per frame: the function name, then a tab-indented "file:line" where they are known.
[[nodiscard]] std::string formatStackTrace(const StackTrace& trace);

}  // namespace depot::support
