#include "support/memory_release.hpp"

#include <malloc.h>

#include <exception>
#include <utility>

namespace depot::support {

MemoryRelease::MemoryRelease() : MemoryRelease([] { malloc_trim(0); }) {}

MemoryRelease::MemoryRelease(std::function<void()> release, std::chrono::milliseconds interval)
    : release_(std::move(release)), interval_(interval), thread_([this] { run(); }) {}

MemoryRelease::~MemoryRelease() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void MemoryRelease::noteWork() noexcept {
    // Loops note every turn with work: the read keeps them off the shared line's exclusive state
    // while a release is pending.
    if (pending_.load(std::memory_order_relaxed) || pending_.exchange(true)) {
        return;
    }
    // Taking the lock orders the notification after the thread's check of pending_ and its wait.
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
}

void MemoryRelease::run() {
    std::unique_lock lock(mutex_);
    Clock::time_point earliest = Clock::now();
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || pending_.load(); });
        // Work goes on meanwhile: what it frees until the release is released with the rest.
        if (wake_.wait_until(lock, earliest, [this] { return stopping_; })) {
            return;
        }
        pending_.store(false);
        lock.unlock();
        release_();
        lock.lock();
        earliest = Clock::now() + interval_;
    }
}

namespace {

MemoryRelease* startReleaser() noexcept {
    try {
        return new MemoryRelease();
    } catch (const std::exception&) {
        return nullptr;  // no thread to be had: freed memory stays with the allocator
    }
}

}  // namespace

void noteWorkForMemoryRelease() noexcept {
    static MemoryRelease* const releaser = startReleaser();
    if (releaser != nullptr) {
        releaser->noteWork();
    }
}

}  // namespace depot::support
