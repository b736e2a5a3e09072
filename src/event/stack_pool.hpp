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
//
// While its loop is busy the pool keeps as many free stacks as fibers were alive at once (on
// io_uring every request in flight holds a fiber while it waits for the ring, so a loop under
// steady load runs about as many fibers at once, turn after turn); once the loop is idle it keeps
// `minKept` again.
class StackPool {
public:
    // Stacks of `stackSize` bytes with a guard page; at least `minKept` free ones are kept.
    StackPool(std::size_t stackSize, std::size_t minKept);
    ~StackPool();
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    // Gives back the pages of every free stack but the one that ran last, which the next fiber
    // takes while it is still in the cache. Stacks keep their mappings, so a later burst maps
    // nothing anew; the pages a burst touched go, so a loop keeps one stack's worth however many
    // fibers it has run at once.
    void releaseIdlePages() noexcept;
    // True when free stacks beyond the last one to run may hold pages, or more are kept than an
    // idle loop keeps: what trim would give back.
    [[nodiscard]] bool holdsIdleMemory() const noexcept {
        return free_.size() > minKept_ || resident_ + 1 < free_.size();
    }
    // Stacks handed out and not given back: one per fiber that has started and not finished.
    [[nodiscard]] std::size_t inUse() const noexcept { return inUse_; }
    // Keeps up to `fibers` free stacks from now on, when that is more than it keeps already.
    void keepFor(std::size_t fibers) noexcept;
    // For an idle loop: unmaps the free stacks beyond `minKept`, which is all it keeps from now on,
    // and gives back the pages of the rest (releaseIdlePages).
    void trim() noexcept;

private:
    friend class PooledStack;

    std::size_t minKept_;
    std::size_t maxKept_;
    // Stacks handed out and not given back.
    std::size_t inUse_ = 0;
    boost::context::protected_fixedsize_stack allocator_;
    // Taken from the back, so the stack at the back is the one that ran last. Its storage has room
    // for every stack the pool has handed out, so that giving a stack back never allocates.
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
