#pragma once

// The stacks of one loop's fibers: those of finished fibers are kept for the next ones, and handed
// to boost through PooledStack.

#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <vector>

namespace depot::event {

// Stacks of finished fibers, kept for the next ones: mapping and unmapping a stack per connection
// would dominate the cost of short connections. Used on its loop's thread only.
class StackPool {
public:
    // Stacks of `stackSize` bytes with a guard page; at most `maxKept` free ones are kept.
    StackPool(std::size_t stackSize, std::size_t maxKept);
    ~StackPool();
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    // Gives back the pages of every free stack but the one that ran last, which the next fiber
    // takes while it is still in the cache. Stacks keep their mappings, so a later burst maps
    // nothing anew; the pages a burst touched go, so a loop keeps one stack's worth however many
    // fibers it has run at once.
    void releaseIdlePages() noexcept;

private:
    friend class PooledStack;

    std::size_t maxKept_;
    boost::context::protected_fixedsize_stack allocator_;
    // Taken from the back, so the stack at the back is the one that ran last. Its storage is taken
    // whole at the start, so that giving a stack back never allocates.
    std::vector<boost::context::stack_context> free_;
    // Free stacks from this index on may still have pages in memory; those before it have given
    // them back.
    std::size_t resident_ = 0;
};

// Hands boost the stacks of a pool; a finished fiber's stack goes back to the pool. Used on the
// pool's thread only.
class PooledStack {
public:
    explicit PooledStack(StackPool& pool) noexcept : pool_(&pool) {}

    boost::context::stack_context allocate();
    void deallocate(boost::context::stack_context& stack) noexcept;

private:
    StackPool* pool_;
};

}  // namespace depot::event
