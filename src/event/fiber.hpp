#pragma once

// A reactor's fiber, and what the sanitizers are told when the loop switches to or from one.

#include <boost/context/fiber.hpp>
#include <cstddef>
#include <functional>

#if defined(DEPOT_SANITIZE)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(DEPOT_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

namespace depot::event {

class Parked;

// One fiber of a reactor, from its creation until it finishes; the reactor keeps finished ones
// for the next. It takes a stack only when it first runs (Reactor::start).
struct Fiber {
    Fiber() noexcept;
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    boost::context::fiber self;  // the suspended fiber, while it does not run
    boost::context::fiber loop;  // inside the fiber: the loop to switch back to
    // What the fiber runs: a parked owner's unpark when `parked` is set, `body` otherwise. The
    // fiber owns `parked` until it starts.
    std::function<void()> body;
    Parked* parked = nullptr;
    bool started = false;
    std::size_t liveIndex = 0;  // its place in Reactor::live_
    bool finished = false;
    // The fiber waits for a completion of its loop's ring: nothing may resume it but that, not
    // even a stopping loop, as the operation's buffers live on its stack.
    bool awaitingRing = false;
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    void* fakeStack = nullptr;    // the address sanitizer's state for this fiber's stack
    void* raceContext = nullptr;  // the thread sanitizer's context of this fiber
};

// AddressSanitizer has to be told about every stack switch, or it mistakes the fiber stacks for
// overflows once an exception unwinds inside one.
inline void startSwitch([[maybe_unused]] void** fakeStack,
                        [[maybe_unused]] const void* bottom,
                        [[maybe_unused]] std::size_t size) noexcept {
#if defined(DEPOT_SANITIZE)
    __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#endif
}

inline void finishSwitch([[maybe_unused]] void* fakeStack,
                         [[maybe_unused]] const void** bottom,
                         [[maybe_unused]] std::size_t* size) noexcept {
#if defined(DEPOT_SANITIZE)
    __sanitizer_finish_switch_fiber(fakeStack, bottom, size);
#endif
}

// ThreadSanitizer keeps a context per fiber as it does per thread. Told of every switch, it keeps
// each fiber's calls apart and orders what one fiber did before what runs next on the thread.
inline void* createRaceContext() noexcept {
#if defined(DEPOT_SANITIZE_THREAD)
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}

inline void* currentRaceContext() noexcept {
#if defined(DEPOT_SANITIZE_THREAD)
    return __tsan_get_current_fiber();
#else
    return nullptr;
#endif
}

inline void switchRaceContext([[maybe_unused]] void* raceContext) noexcept {
#if defined(DEPOT_SANITIZE_THREAD)
    __tsan_switch_to_fiber(raceContext, 0);
#endif
}

inline void destroyRaceContext([[maybe_unused]] void* raceContext) noexcept {
#if defined(DEPOT_SANITIZE_THREAD)
    __tsan_destroy_fiber(raceContext);
#endif
}

}  // namespace depot::event
