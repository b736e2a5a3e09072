// Tells bench/run.sh whether this process may use io_uring: sets up a ring as the io_uring floor
// does, checks that the kernel knows the operations a static-file server makes, and makes one
// round trip through the ring. The sysctl kernel.io_uring_disabled, a container's seccomp filter
// and a kernel built without io_uring all show here as a failed set-up.
//
// Usage: uring_probe
//   Prints one line on standard output: `io_uring: usable (...)` and exits 0, or why not and
//   exits 1.

#include <liburing.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int refuse(const char* step, int error) {
    std::printf("io_uring: %s: %s (errno %d)\n", step, std::strerror(error), error);
    return 1;
}

}  // namespace

int main() {
    io_uring ring{};
    const char* setup = "single-issuer, deferred task work";
    int error =
        io_uring_queue_init(8, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
    if (error == -EINVAL) {
        setup = "no set-up flags";
        error = io_uring_queue_init(8, &ring, 0);
    }
    if (error < 0) {
        return refuse("io_uring_setup", -error);
    }

    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) {
        return refuse("probe", ENOSYS);
    }
    constexpr int operations[] = {IORING_OP_ACCEPT, IORING_OP_RECV,  IORING_OP_SEND,
                                  IORING_OP_OPENAT, IORING_OP_CLOSE, IORING_OP_STATX,
                                  IORING_OP_READ,   IORING_OP_WRITE};
    for (const int operation : operations) {
        if (!io_uring_opcode_supported(probe, operation)) {
            io_uring_free_probe(probe);
            std::printf("io_uring: operation %d is not supported\n", operation);
            return 1;
        }
    }
    io_uring_free_probe(probe);

    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_nop(sqe);
    if ((error = io_uring_submit_and_wait(&ring, 1)) < 0) {
        return refuse("io_uring_enter", -error);
    }
    io_uring_cqe* cqe = nullptr;
    if ((error = io_uring_peek_cqe(&ring, &cqe)) < 0) {
        return refuse("completion", -error);
    }
    io_uring_queue_exit(&ring);
    std::printf("io_uring: usable (%s)\n", setup);
    return 0;
}
