// An LD_PRELOAD shim that gives a program linked with liburing the io_uring of an older kernel, on
// a newer one. RING_KERNEL names the kernel (5.10 unless set):
//
//   5.10  set-up flags 5.10 does not know fail with EINVAL, the ring's features are 5.10's (no
//         IORING_FEAT_EXT_ARG: liburing then waits with a timeout of its own, a ring operation
//         whose completion carries LIBURING_UDATA_TIMEOUT), a multishot poll fails with EINVAL
//   5.12  the same, but with IORING_FEAT_EXT_ARG (5.11)
//   5.13  the same as 5.12, with multishot poll
//
// On each, registering the ring's descriptor (5.18) fails with EINVAL. The kernel still runs every
// operation; only what the program learns of it, and the flags and polls the older kernel refuses,
// are changed. The program must call liburing through its dynamic symbols.

#include <dlfcn.h>
#include <liburing.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Kernel {
    const char* name;
    unsigned setupFlags;  // the IORING_SETUP_ flags it knows
    unsigned features;    // the IORING_FEAT_ flags it reports
    bool multishotPoll;
};

// Every set-up flag up to IORING_SETUP_R_DISABLED (5.10); SUBMIT_ALL came in 5.18.
constexpr unsigned setupFlags510 = IORING_SETUP_IOPOLL | IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF |
                                   IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP |
                                   IORING_SETUP_ATTACH_WQ | IORING_SETUP_R_DISABLED;
// Every feature up to IORING_FEAT_POLL_32BITS (5.9).
constexpr unsigned features510 = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP |
                                 IORING_FEAT_SUBMIT_STABLE | IORING_FEAT_RW_CUR_POS |
                                 IORING_FEAT_CUR_PERSONALITY | IORING_FEAT_FAST_POLL |
                                 IORING_FEAT_POLL_32BITS;
constexpr unsigned features512 =
    features510 | IORING_FEAT_SQPOLL_NONFIXED | IORING_FEAT_EXT_ARG | IORING_FEAT_NATIVE_WORKERS;
constexpr unsigned features513 = features512 | IORING_FEAT_RSRC_TAGS;

constexpr Kernel kernels[] = {
    {"5.10", setupFlags510, features510, false},
    {"5.12", setupFlags510, features512, false},
    {"5.13", setupFlags510, features513, true},
};

const Kernel& kernel() {
    static const Kernel* chosen = [] {
        const char* name = std::getenv("RING_KERNEL");
        if (name == nullptr) {
            name = "5.10";
        }
        for (const Kernel& candidate : kernels) {
            if (std::strcmp(candidate.name, name) == 0) {
                return &candidate;
            }
        }
        std::fprintf(stderr, "older_kernel_ring: RING_KERNEL must be 5.10, 5.12 or 5.13\n");
        std::abort();
    }();
    return *chosen;
}

template <typename Function>
Function real(const char* name) {
    void* symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "older_kernel_ring: no %s to wrap\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

void maskFeatures(io_uring* ring) {
    ring->features &= kernel().features;
}

// Makes each multishot poll queued since the last submission one that the older kernel refuses:
// before 5.13 a poll's length field had to be zero, and any flag there fails it with EINVAL.
void refuseMultishotPolls(io_uring* ring) {
    if (kernel().multishotPoll) {
        return;
    }
    for (unsigned index = ring->sq.sqe_head; index != ring->sq.sqe_tail; ++index) {
        io_uring_sqe& entry = ring->sq.sqes[index & ring->sq.ring_mask];
        if (entry.opcode == IORING_OP_POLL_ADD && (entry.len & IORING_POLL_ADD_MULTI) != 0) {
            entry.len = ~0U;
        }
    }
}

}  // namespace

extern "C" {

int io_uring_queue_init_params(unsigned entries, io_uring* ring, io_uring_params* params) {
    static const auto next =
        real<int (*)(unsigned, io_uring*, io_uring_params*)>("io_uring_queue_init_params");
    if ((params->flags & ~kernel().setupFlags) != 0) {
        return -EINVAL;
    }
    const int result = next(entries, ring, params);
    if (result == 0) {
        maskFeatures(ring);
        params->features &= kernel().features;
    }
    return result;
}

int io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags) {
    static const auto next = real<int (*)(unsigned, io_uring*, unsigned)>("io_uring_queue_init");
    if ((flags & ~kernel().setupFlags) != 0) {
        return -EINVAL;
    }
    const int result = next(entries, ring, flags);
    if (result == 0) {
        maskFeatures(ring);
    }
    return result;
}

int io_uring_register_ring_fd(io_uring*) {
    return -EINVAL;
}

int io_uring_submit(io_uring* ring) {
    static const auto next = real<int (*)(io_uring*)>("io_uring_submit");
    refuseMultishotPolls(ring);
    return next(ring);
}

int io_uring_submit_and_wait(io_uring* ring, unsigned waitFor) {
    static const auto next = real<int (*)(io_uring*, unsigned)>("io_uring_submit_and_wait");
    refuseMultishotPolls(ring);
    return next(ring, waitFor);
}

int io_uring_submit_and_get_events(io_uring* ring) {
    static const auto next = real<int (*)(io_uring*)>("io_uring_submit_and_get_events");
    refuseMultishotPolls(ring);
    return next(ring);
}

int io_uring_submit_and_wait_timeout(io_uring* ring,
                                     io_uring_cqe** completion,
                                     unsigned waitFor,
                                     __kernel_timespec* timeout,
                                     sigset_t* signals) {
    static const auto next =
        real<int (*)(io_uring*, io_uring_cqe**, unsigned, __kernel_timespec*, sigset_t*)>(
            "io_uring_submit_and_wait_timeout");
    refuseMultishotPolls(ring);
    return next(ring, completion, waitFor, timeout, signals);
}

}  // extern "C"
