#pragma once

// Heap bytes that the whole test process has allocated and not yet freed.

#include <malloc.h>

#include <cstddef>

// Under a sanitizer the allocator is the sanitizer's, which counts its own bytes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DEPOT_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DEPOT_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef DEPOT_SANITIZER_ALLOCATOR
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace depot::testing {

inline std::size_t allocatedBytes() {
#ifdef DEPOT_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace depot::testing
