// The replaced global operator new and delete, over malloc and free, with the planned failures.
// Under AddressSanitizer the sanitizer's malloc and free do the work, so its checks stay on; the
// aligned forms are left to the runtime, which pairs them among themselves.

#include "failing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace depot::testing {
namespace {

std::atomic<std::size_t> plannedSkip{0};
std::atomic<std::size_t> plannedCount{0};
std::atomic<bool> armed{false};
std::atomic<std::size_t> failures{0};

// The arming thread's view: whether it armed, the plan it took, and its allocations since.
thread_local bool arming = false;
thread_local std::size_t skip = 0;
thread_local std::size_t count = 0;
thread_local std::size_t seen = 0;

bool failsNow() noexcept {
    if (!arming || !armed.load(std::memory_order_acquire)) {
        return false;
    }
    const std::size_t index = seen++;
    if (index < skip || (count != 0 && index - skip >= count)) {
        return false;
    }
    failures.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t size) noexcept {
    return failsNow() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    if (void* block = allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

void planAllocationFailures(AllocationFailurePlan plan) noexcept {
    plannedSkip.store(plan.skip);
    plannedCount.store(plan.count);
}

void armAllocationFailuresOnThisThread() noexcept {
    skip = plannedSkip.load();
    count = plannedCount.load();
    seen = 0;
    arming = true;
    failures.store(0);
    armed.store(true, std::memory_order_release);
}

std::size_t disarmAllocationFailures() noexcept {
    armed.store(false, std::memory_order_release);
    return failures.load();
}

}  // namespace depot::testing

void* operator new(std::size_t size) {
    return depot::testing::allocateOrThrow(size);
}

void* operator new[](std::size_t size) {
    return depot::testing::allocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    return depot::testing::allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    return depot::testing::allocate(size);
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete[](void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
    std::free(block);
}

void operator delete[](void* block, std::size_t /*size*/) noexcept {
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept {
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept {
    std::free(block);
}
