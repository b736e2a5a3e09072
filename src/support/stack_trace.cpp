#include "support/stack_trace.hpp"

#include <execinfo.h>

#include <array>
#include <cstdio>

namespace depot::support {

StackTrace captureStackTrace(int skip) {
    std::array<void*, 64> buffer{};
    const int count = ::backtrace(buffer.data(), static_cast<int>(buffer.size()));
    StackTrace trace;
    for (int i = skip + 1; i < count; ++i) {
        trace.frames.push_back(reinterpret_cast<std::uintptr_t>(buffer[static_cast<std::size_t>(i)]));
    }
    return trace;
}

std::string formatStackTrace(const StackTrace& trace) {
    std::string text;
    for (const std::uintptr_t pc : trace.frames) {
        std::array<char, 32> line{};
        std::snprintf(line.data(), line.size(), "\t0x%zx\n", static_cast<std::size_t>(pc));
        text += line.data();
    }
    return text;
}

}  // namespace depot::support
