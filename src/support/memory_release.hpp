#pragma once

// Giving the memory that a busy spell freed back to the system once the loop has nothing to do.
//
// The allocator keeps what a burst of connections freed: glibc returns only the free space at the
// top of its heaps, and a few blocks still in use above the rest hold all of it. malloc_trim also
// releases the free pages in the middle, at the cost of a walk over the free blocks and a system
// call for each run of free pages, so it runs only when a loop is about to wait, and at most once
// per interval on each thread.

#include <chrono>
#include <functional>

namespace depot::support {

// When to release: the policy of one loop. Used on the loop's thread only.
class MemoryRelease {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{1000};

    // `release` gives freed memory back; the default trims every heap of the allocator.
    MemoryRelease();
    explicit MemoryRelease(std::function<void()> release);

    // Called each time the loop is about to wait, with the timeout it would wait with (in ms, -1
    // for no limit, 0 for a poll that does not block). Releases when the loop would block and the
    // last release is at least `interval` old; returns the timeout to wait with instead: shortened
    // so that the loop wakes to release once the interval has passed, or unchanged.
    [[nodiscard]] int beforeWait(int timeoutMs, Clock::time_point now);

private:
    std::function<void()> release_;
    // The last release. Every call but the first follows a wake with work (or the wake that this
    // policy asked for), so there is always something that may have been freed since.
    Clock::time_point last_{};
};

// The calling thread's policy, at the current time: for the line before a loop's epoll_wait,
// `epoll_wait(..., releaseFreedMemoryBeforeWait(timeout))`.
[[nodiscard]] int releaseFreedMemoryBeforeWait(int timeoutMs);

}  // namespace depot::support
