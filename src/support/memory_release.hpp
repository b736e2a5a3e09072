#pragma once

// Giving the memory that a busy spell freed back to the system, on a thread of its own.
//
// The allocator keeps what a burst of connections freed: glibc returns only the free space at the
// top of its heaps, and a few blocks still in use above the rest hold all of it. malloc_trim also
// releases the free pages in the middle, at the cost of a walk over the free blocks and a system
// call (with a flush of every core's address translations) for each run of free pages: a tenth of a
// second and more after a burst of thousands. So no event loop ever runs it: a loop only notes that
// it has worked, and a thread of its own releases, at most once per interval.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace depot::support {

// The thread that releases, and when. Notes come from any thread.
class MemoryRelease {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultInterval{1000};

    // Starts the releasing thread. `release` gives freed memory back (the default trims every heap
    // of the allocator); it runs on that thread only, once after the first note and then at most
    // once per `interval`, each time that notes have come since the last release.
    MemoryRelease();
    explicit MemoryRelease(std::function<void()> release,
                           std::chrono::milliseconds interval = defaultInterval);
    // Stops the thread without waiting for the interval; notes not yet released are dropped.
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // The caller has worked and may have freed memory. Wait-free once a release is pending, so that
    // a loop can note every turn: only the first note after a release wakes the thread.
    void noteWork() noexcept;

private:
    void run();

    std::function<void()> release_;
    const std::chrono::milliseconds interval_;
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable wake_;  // pending_ set, or stopping_
    bool stopping_ = false;         // guarded by mutex_
    std::thread thread_;
};

// Notes work on the process's releaser, started on the first note. Never destroyed, so that it
// outlives every loop; its thread ends with the process.
void noteWorkForMemoryRelease() noexcept;

}  // namespace depot::support
