#include "support/memory_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace depot::support {
namespace {

using namespace std::chrono_literals;

// Counts the releases, which run on the releaser's own thread.
struct Releases {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::thread::id thread;

    void release() {
        {
            std::lock_guard lock(mutex);
            ++count;
            thread = std::this_thread::get_id();
        }
        changed.notify_all();
    }

    // Waits (boundedly) for the count to reach `n`; the count then.
    int awaitCount(int n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return count >= n; });
        return count;
    }
};

// Releases follow notes, on the releaser's thread and never on the noting one; notes within an
// interval after a release wait for its end, and stopping does not wait for it.
TEST(MemoryRelease, ReleasesOnItsOwnThreadAfterNotesAtMostOncePerInterval) {
    Releases releases;
    {
        MemoryRelease idle([&releases] { releases.release(); }, 1h);
    }
    EXPECT_EQ(releases.count, 0);  // nothing noted, nothing released

    {
        MemoryRelease releaser([&releases] { releases.release(); }, 1h);
        releaser.noteWork();
        ASSERT_EQ(releases.awaitCount(1), 1);
        EXPECT_NE(releases.thread, std::this_thread::get_id());
        for (int i = 0; i < 1000; ++i) {
            releaser.noteWork();
        }
        // The next release would come an hour after the first; stopping does not wait for it.
    }
    EXPECT_EQ(releases.count, 1);
}

TEST(MemoryRelease, ANoteAfterAReleaseBringsAnotherOnceTheIntervalHasPassed) {
    Releases releases;
    MemoryRelease releaser([&releases] { releases.release(); }, 1ms);
    releaser.noteWork();
    ASSERT_EQ(releases.awaitCount(1), 1);
    releaser.noteWork();
    EXPECT_EQ(releases.awaitCount(2), 2);
}

}  // namespace
}  // namespace depot::support
