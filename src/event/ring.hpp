#pragma once

// One io_uring of one event loop: set up for a loop that alone submits to it, with every
// operation the loops use, and the process-wide answer to whether the kernel allows one at all.

#include <liburing.h>

#include <string>

namespace depot::event {

class Ring {
public:
    // Sets up a ring on the calling thread, which must be the only one that submits to it: the
    // flags that let completions wait for the loop's own wait (SINGLE_ISSUER, DEFER_TASKRUN), else
    // those that keep the kernel from interrupting the loop (COOP_TASKRUN), else none. Throws
    // std::system_error when the kernel refuses every set-up, or lacks an operation or a feature
    // the loop relies on.
    Ring();
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Why this process cannot have a ring the loops can use ("io_uring_setup: Operation not
    // permitted", "io_uring lacks IORING_OP_STATX", "io_uring lacks multishot poll",
    // "io_uring_enter: Operation not permitted"), or empty when it can. Tried once, with a ring of
    // its own that carries one operation of the kind a loop keeps in its ring and waits for it.
    [[nodiscard]] static const std::string& refusal();

    // A free submission entry, zeroed. When the queue is full the queued entries are submitted
    // first; null only when even that leaves none.
    [[nodiscard]] io_uring_sqe* entry() noexcept;
    // Submits what is queued without waiting, and makes ready what has completed meanwhile.
    void submit() noexcept;
    // Submits what is queued and waits until at least one completion is there, or `timeoutMs`
    // has passed (-1: no limit).
    void submitAndWait(int timeoutMs) noexcept;
    [[nodiscard]] io_uring& raw() noexcept { return ring_; }
    // True when completions wait for the loop's own kernel entries (DEFER_TASKRUN): an operation
    // that had to wait for its descriptor is then finished only there, never beside the loop.
    [[nodiscard]] bool defersTaskRun() const noexcept {
        return (ring_.flags & IORING_SETUP_DEFER_TASKRUN) != 0;
    }

private:
    io_uring ring_{};
};

}  // namespace depot::event
