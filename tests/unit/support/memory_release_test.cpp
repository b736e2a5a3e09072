#include "support/memory_release.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace depot::support {
namespace {

using namespace std::chrono_literals;

// A loop asks before each wait. It releases only when it would block, at most once per interval,
// and a loop that woke within the interval is told to wake again when the interval ends, so that a
// burst that ends just after a release is still given back.
TEST(MemoryRelease, ReleasesWhenTheLoopWouldBlockAtMostOncePerInterval) {
    static_assert(MemoryRelease::interval == 1000ms);
    struct Case {
        std::chrono::milliseconds at;
        int timeout;
        int expected;
        int releases;
    };
    const Case cases[] = {
        {0ms, 0, 0, 0},        // a poll that does not block
        {0ms, -1, -1, 1},      // about to block: released, the wait unchanged
        {200ms, -1, 800, 1},   // woken within the interval: back when it ends
        {300ms, 500, 500, 1},  // a nearer timer stays
        {300ms, 900, 700, 1},  // a farther one is cut short
        {1000ms, 0, 0, 1},     // a poll again
        {1000ms, -1, -1, 2},   // the wake it asked for
        {5000ms, 500, 500, 3},
    };
    int releases = 0;
    MemoryRelease policy([&releases] { ++releases; });
    const MemoryRelease::Clock::time_point start = MemoryRelease::Clock::now();
    for (const Case& c : cases) {
        EXPECT_EQ(policy.beforeWait(c.timeout, start + c.at), c.expected) << c.at.count();
        EXPECT_EQ(releases, c.releases) << c.at.count();
    }
}

}  // namespace
}  // namespace depot::support
