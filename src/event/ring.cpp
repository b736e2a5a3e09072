// Setting up a loop's ring, probing its operations, and submitting.

#include "event/ring.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "support/file_descriptor.hpp"

namespace depot::event {
namespace {

// Submission entries per ring. A loop turn queues one operation per fiber that runs in it; more
// than this are submitted in several goes within the turn, which costs one more kernel entry, no
// more. The completion queue is twice as large, and the kernel keeps what overflows it.
constexpr unsigned ringEntries = 512;

// Kernel workers a ring may have at once for operations that must wait (the disk's, and the
// others'); see Ring().
constexpr unsigned kernelWorkersPerRing = 4;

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
    {IORING_OP_WRITEV, "IORING_OP_WRITEV"},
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

// A kernel without something the loops rely on. Its text names what is missing, without the
// "Function not implemented" of its error code.
class Lack final : public std::system_error {
public:
    explicit Lack(const std::string& missing)
        : std::system_error(ENOSYS, std::system_category()), text_("io_uring lacks " + missing) {}
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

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

// The user data of the trial's poll.
constexpr std::uint64_t trialData = 1;

// Why a ring that was set up cannot carry a loop, or empty when it can: one operation of the kind
// the loop keeps in its ring at all times, submitted and waited for as a loop waits. An eventfd
// made readable beforehand is watched with a multishot poll, and the wait has a timeout, as a
// loop's wait has one whenever a timer is pending. A kernel that lets the ring be set up but not
// entered (a seccomp profile that allows io_uring_setup alone), or that takes the poll for a
// one-shot one or refuses it, fails here instead of leaving a loop that spins and serves nobody.
std::string trialRefusal(io_uring& ring) {
    const support::FileDescriptor event(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event) {
        return std::string("eventfd: ") + std::strerror(errno);
    }
    io_uring_sqe* entry = io_uring_get_sqe(&ring);
    if (entry == nullptr) {
        return "io_uring gave no submission entry";
    }
    io_uring_prep_poll_multishot(entry, event.get(), POLLIN);
    io_uring_sqe_set_data64(entry, trialData);
    // The poll completes at once; the limit only bounds a start on a kernel that never answers.
    __kernel_timespec timeout{};
    timeout.tv_sec = 5;
    io_uring_cqe* completion = nullptr;
    const int result = io_uring_submit_and_wait_timeout(&ring, &completion, 1, &timeout, nullptr);
    if (result == -ETIME || (result >= 0 && completion == nullptr)) {
        return "io_uring_enter: no completion within 5 s";
    }
    if (result < 0) {
        return std::string("io_uring_enter: ") + std::strerror(-result);
    }
    if (io_uring_cqe_get_data64(completion) != trialData) {
        return "io_uring completed an operation it was not given";
    }
    const int polled = completion->res;
    const bool more = (completion->flags & IORING_CQE_F_MORE) != 0;
    io_uring_cqe_seen(&ring, completion);
    // A kernel without multishot poll refuses the flag (EINVAL), or ends the poll at its first
    // report.
    if (polled == -EINVAL || (polled >= 0 && !more)) {
        return "io_uring lacks multishot poll";
    }
    if (polled < 0) {
        return std::string("io_uring poll: ") + std::strerror(-polled);
    }
    if ((polled & POLLIN) == 0) {
        return "io_uring poll reported no input on a readable eventfd";
    }
    return {};
}

}  // namespace

Ring::Ring() {
    if (const int result = setUp(ring_); result < 0) {
        throw setupError(-result, "io_uring_setup");
    }
    if (const char* missing = missingOperation(ring_)) {
        io_uring_queue_exit(&ring_);
        throw Lack(missing);
    }
    // A loop's wait with a timeout passes the timeout to io_uring_enter (5.11). Without it liburing
    // would queue a timeout operation of its own, whose completion the loop would have to tell
    // from its own ones.
    if ((ring_.features & IORING_FEAT_EXT_ARG) == 0) {
        io_uring_queue_exit(&ring_);
        throw Lack("IORING_FEAT_EXT_ARG");
    }
    // Entering with the ring's registered index instead of its descriptor saves a descriptor
    // lookup per entry; kernels before 5.18 lack it, which costs nothing but that.
    (void)io_uring_register_ring_fd(&ring_);
    // An operation that cannot finish at once (an open or a read of a file that is not in memory,
    // a status, which the kernel never finishes at once) waits in a kernel worker of the loop's.
    // Unbounded, a cold or slow disk under many requests would make the kernel start one per
    // operation, up to four per CPU for every loop: a few per loop keep the disk busy, and the
    // rest wait in the ring. Kernels before 5.15 keep their own bound, which costs nothing else.
    std::array<unsigned, 2> workers{kernelWorkersPerRing, kernelWorkersPerRing};
    (void)io_uring_register_iowq_max_workers(&ring_, workers.data());
}

Ring::~Ring() {
    io_uring_queue_exit(&ring_);
}

const std::string& Ring::refusal() {
    static const std::string reason = []() -> std::string {
        try {
            Ring ring;
            return trialRefusal(ring.raw());
        } catch (const std::system_error& error) {
            return error.what();
        }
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
