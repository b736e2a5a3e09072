#include "support/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace depot::support {

MemoryRelease::MemoryRelease() : MemoryRelease([] { malloc_trim(0); }) {}

MemoryRelease::MemoryRelease(std::function<void()> release) : release_(std::move(release)) {}

int MemoryRelease::beforeWait(int timeoutMs, Clock::time_point now) {
    if (timeoutMs == 0) {
        return 0;
    }
    if (now - last_ >= interval) {
        release_();
        last_ = now;
        return timeoutMs;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_ + interval - now).count();
    const int wake = static_cast<int>(std::clamp<long long>(left, 1, interval.count()));
    return timeoutMs < 0 ? wake : std::min(timeoutMs, wake);
}

int releaseFreedMemoryBeforeWait(int timeoutMs) {
    thread_local MemoryRelease policy;
    return policy.beforeWait(timeoutMs, MemoryRelease::Clock::now());
}

}  // namespace depot::support
