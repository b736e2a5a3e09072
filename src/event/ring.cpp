// Setting up a loop's ring, probing its operations, and submitting.

#include "event/ring.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace depot::event {
namespace {

// Submission entries per ring. A loop turn queues one operation per fiber that runs in it; more
// than this are submitted in several goes within the turn, which costs one more kernel entry, no
// more. The completion queue is twice as large, and the kernel keeps what overflows it.
constexpr unsigned ringEntries = 512;

struct RequiredOperation {
    int opcode;
    const char* name;
};

// Every operation a loop may put into its ring.
constexpr std::array<RequiredOperation, 8> requiredOperations{{
    {IORING_OP_OPENAT, "IORING_OP_OPENAT"},
    {IORING_OP_CLOSE, "IORING_OP_CLOSE"},
    {IORING_OP_STATX, "IORING_OP_STATX"},
    {IORING_OP_READ, "IORING_OP_READ"},
    {IORING_OP_WRITE, "IORING_OP_WRITE"},
    {IORING_OP_RECV, "IORING_OP_RECV"},
    {IORING_OP_SENDMSG, "IORING_OP_SENDMSG"},
    {IORING_OP_POLL_ADD, "IORING_OP_POLL_ADD"},
}};

// The set-ups tried in turn. An older kernel, or a sandbox that emulates io_uring, refuses flags it
// does not know with EINVAL.
constexpr std::array<unsigned, 3> setupFlags{
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
    IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL,
    0,
};

std::system_error setupError(int error, const std::string& what) {
    return {error, std::system_category(), what};
}

// Sets up `ring`; returns 0 or the negative errno of the last set-up tried.
int setUp(io_uring& ring) {
    int result = -EINVAL;
    for (const unsigned flags : setupFlags) {
        result = io_uring_queue_init(ringEntries, &ring, flags);
        if (result != -EINVAL) {
            break;
        }
    }
    return result;
}

// The first required operation the kernel lacks, or null.
const char* missingOperation(io_uring& ring) {
    const std::unique_ptr<io_uring_probe, void (*)(io_uring_probe*)> probe(
        io_uring_get_probe_ring(&ring), io_uring_free_probe);
    if (!probe) {
        return "IORING_REGISTER_PROBE";
    }
    for (const RequiredOperation& operation : requiredOperations) {
        if (io_uring_opcode_supported(probe.get(), operation.opcode) == 0) {
            return operation.name;
        }
    }
    return nullptr;
}

}  // namespace

Ring::Ring() {
    if (const int result = setUp(ring_); result < 0) {
        throw setupError(-result, "io_uring_setup");
    }
    if (const char* missing = missingOperation(ring_)) {
        io_uring_queue_exit(&ring_);
        throw setupError(ENOSYS, std::string("io_uring lacks ") + missing);
    }
    // Entering with the ring's registered index instead of its descriptor saves a descriptor
    // lookup per entry; kernels before 5.18 lack it, which costs nothing but that.
    (void)io_uring_register_ring_fd(&ring_);
}

Ring::~Ring() {
    io_uring_queue_exit(&ring_);
}

const std::string& Ring::refusal() {
    static const std::string reason = [] {
        try {
            Ring ring;
        } catch (const std::system_error& error) {
            return std::string(error.what());
        }
        return std::string();
    }();
    return reason;
}

io_uring_sqe* Ring::entry() noexcept {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
        submit();
        sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
}

void Ring::submit() noexcept {
    (void)io_uring_submit_and_get_events(&ring_);
}

void Ring::submitAndWait(int timeoutMs) noexcept {
    io_uring_cqe* cqe = nullptr;
    if (timeoutMs < 0) {
        (void)io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, nullptr, nullptr);
        return;
    }
    __kernel_timespec timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_nsec = static_cast<long long>(timeoutMs % 1000) * 1000000;
    (void)io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
}

}  // namespace depot::event
