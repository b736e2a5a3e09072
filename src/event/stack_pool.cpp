// Pooled fiber stacks, whose idle pages go back to the system while they stay mapped.

#include "event/stack_pool.hpp"

#include <sys/mman.h>

#include <algorithm>

#if defined(DEPOT_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace depot::event {

namespace context = boost::context;

StackPool::StackPool(std::size_t stackSize, std::size_t maxKept)
    : maxKept_(maxKept), allocator_(stackSize) {
    free_.reserve(maxKept_);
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

context::stack_context PooledStack::allocate() {
    if (pool_->free_.empty()) {
        return pool_->allocator_.allocate();
    }
    const context::stack_context stack = pool_->free_.back();
    pool_->free_.pop_back();
    pool_->resident_ = std::min(pool_->resident_, pool_->free_.size());
    return stack;
}

void PooledStack::deallocate(context::stack_context& stack) noexcept {
#if defined(DEPOT_SANITIZE)
    // The frames of the finished fiber may have left poisoned red zones behind.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
    if (pool_->free_.size() < pool_->maxKept_) {
        pool_->free_.push_back(stack);
        return;
    }
    pool_->allocator_.deallocate(stack);
}

}  // namespace depot::event
