#pragma once

// Allocation failures on demand, for the test executable that links failing_allocator.cpp: it
// replaces the global operator new and delete of the whole process, and fails chosen allocations
// of one thread with std::bad_alloc, as an exhausted heap or address space would.

#include <cstddef>

namespace depot::testing {

// Which allocations fail once armed: of the arming thread's allocations from then on, the first
// `skip` succeed and the next `count` fail; with `count` 0, every one from there on fails.
struct AllocationFailurePlan {
    std::size_t skip = 0;
    std::size_t count = 0;
};

// Sets the plan that the next arming takes. Any thread.
void planAllocationFailures(AllocationFailurePlan plan) noexcept;

// Starts the planned failures on the calling thread, counting its allocations from here. Other
// threads allocate as usual.
void armAllocationFailuresOnThisThread() noexcept;

// Ends the failures, on every thread; returns how many allocations failed since the arming. Any
// thread.
std::size_t disarmAllocationFailures() noexcept;

}  // namespace depot::testing
