// Pooled fiber stacks, whose idle pages go back to the system while they stay mapped.

#include "event/stack_pool.hpp"

#include <sys/mman.h>

#include <algorithm>

#if defined(DEPOT_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace depot::event {

namespace context = boost::context;

StackPool::StackPool(std::size_t stackSize, std::size_t minKept)
    : minKept_(minKept), maxKept_(minKept), allocator_(stackSize) {
    free_.reserve(minKept_);
}

StackPool::~StackPool() {
    for (context::stack_context& stack : free_) {
        allocator_.deallocate(stack);
    }
}

void StackPool::releaseIdlePages() noexcept {
    const std::size_t keep = free_.empty() ? 0 : free_.size() - 1;
    for (std::size_t i = std::min(resident_, keep); i < keep; ++i) {
        void* const bottom = static_cast<char*>(free_[i].sp) - free_[i].size;
        ::madvise(bottom, free_[i].size, MADV_DONTNEED);
    }
    resident_ = keep;
}

void StackPool::keepFor(std::size_t fibers) noexcept {
    maxKept_ = std::max(maxKept_, fibers);
}

void StackPool::trim() noexcept {
    maxKept_ = minKept_;
    if (free_.size() > minKept_) {
        // The oldest go: the one at the back ran last.
        const std::size_t extra = free_.size() - minKept_;
        for (std::size_t i = 0; i < extra; ++i) {
            allocator_.deallocate(free_[i]);
        }
        free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(extra));
        resident_ = resident_ > extra ? resident_ - extra : 0;
    }
    releaseIdlePages();
}

context::stack_context PooledStack::allocate() {
    StackPool& pool = *pool_;
    if (pool.free_.empty()) {
        context::stack_context stack = pool.allocator_.allocate();
        try {
            pool.free_.reserve(pool.inUse_ + 1);
        } catch (...) {
            pool.allocator_.deallocate(stack);
            throw;
        }
        ++pool.inUse_;
        return stack;
    }
    const context::stack_context stack = pool.free_.back();
    pool.free_.pop_back();
    pool.resident_ = std::min(pool.resident_, pool.free_.size());
    ++pool.inUse_;
    return stack;
}

void PooledStack::deallocate(context::stack_context& stack) noexcept {
#if defined(DEPOT_SANITIZE)
    // The frames of the finished fiber may have left poisoned red zones behind.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
    --pool_->inUse_;
    if (pool_->free_.size() < pool_->maxKept_) {
        pool_->free_.push_back(stack);  // within the capacity that allocate made sure of
        return;
    }
    pool_->allocator_.deallocate(stack);
}

}  // namespace depot::event
