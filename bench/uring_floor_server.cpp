// The io_uring floor: floor_server.cpp's twin for bench/run.sh, a measuring stick, not a server.
//
// It makes the same nine operations per request as the epoll floor, under the same rules (open the
// file on every request, test its existence first, cache nothing, write every log entry at once),
// but as operations on one io_uring ring instead of system calls, and answers and logs the same
// bytes (both take them from floor_common.hpp). So the gap between the two floors is what the
// system calls themselves cost one core, and this one's rate is the most that an io_uring engine
// could serve under depot's rules. One thread runs one ring: each loop turn submits the operations
// that every connection is ready for and waits in one io_uring_submit_and_wait. Per request, in
// four turns:
//
//   recv            one read of the request head, into a buffer that the kernel takes from a
//                   shared ring of buffers when the head arrives (an idle connection holds none)
//   openat, close   the existence test, linked: opened into the connection's slot of the ring's
//                   file table and closed there
//   openat          the file, linked behind the test, as a plain descriptor: statx refuses the
//                   ring's table
//   statx           of the open descriptor ("", AT_EMPTY_PATH), which always runs in an io-wq
//                   worker, and beside it
//   read            of the whole file into the send buffer, behind room for the head
//   close           the file
//   write           one access-log line to standard output
//   send            head and body at once, with the next recv linked behind it
//
// Ring behaviour that shapes it: when a member of a chain that skips its success completions fails,
// that member posts its completion and the rest of the chain posts none, so a failed existence test
// ends the request on the test's own completion. A short read fails a link, so the read is not
// linked to anything. A log write may be handed to an io-wq worker and finish after the send, even
// after the connection's next request has begun, so its line lives in the request, which is reused
// only once every completion of it has come back.
//
// Usage: uring_floor_server PORT [DIRECTORY]
//   As floor_server: listens on 127.0.0.1:PORT and serves DIRECTORY (default: web, under the
//   working directory). Runs until killed. Exits 3, saying why on standard error, when this process
//   may not set up a ring (io_uring disabled, or refused by a seccomp filter).

#include <liburing.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "floor_common.hpp"

namespace {

using namespace floor_common;

constexpr unsigned submissionEntries = 4096;
constexpr unsigned completionEntries = 16384;
// Heads that may arrive in one turn; more wait a turn for a buffer. A power of two.
constexpr unsigned headBufferCount = 512;
constexpr unsigned short headBufferGroup = 0;
constexpr std::size_t headBufferStride = headLimit + 1;  // room for a terminating NUL
constexpr unsigned connectionLimit = 65536;
constexpr unsigned completionBatch = 256;
constexpr std::uint64_t currentPosition = ~std::uint64_t{0};  // write at the file's position

// What a completion belongs to, in the low bits of its user data; the rest is a connection's index
// or a request's address.
enum class Op : std::uint64_t { accept, recv, probe, open, statx, read, log, send, ignore };
constexpr std::uint64_t opMask = 0xf;
// A descriptor in the ring's table may not ask for close-on-exec.
constexpr int probeFlags = openFlags & ~O_CLOEXEC;

// One request, from its head to its last completion. Reused, never freed; its large buffer comes
// last, and for a small file only its first pages are ever written.
struct alignas(16) Request {
    std::uint32_t connection = 0;
    int pending = 0;  // completions still to come for the current step
    int file = -1;
    int statxResult = 0;
    int readResult = 0;
    bool closeAfter = false;
    bool hasPath = false;
    const char* answer = nullptr;  // where the answer starts in `out`
    std::size_t answerLength = 0;
    struct statx status;
    char logLine[logLineLimit];
    char path[headLimit + 1];
    // The head is written to end where the body begins: at answerHeadLimit.
    char out[answerHeadLimit + bodyLimit];
};

struct Connection {
    int socket = -1;
    bool broken = false;  // an answer did not go out whole: it closes at its next recv completion
};

class UringFloor {
public:
    explicit UringFloor(int root) : root_(root) {}

    // Sets up the ring, its file table and its head buffers, and starts accepting on `listener`.
    // Returns 0, or the exit status after saying what failed on standard error.
    int start(int listener) {
        io_uring_params params{};
        params.flags =
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
        params.cq_entries = completionEntries;
        int error = io_uring_queue_init_params(submissionEntries, &ring_, &params);
        if (error == -EINVAL) {
            // A kernel before 6.1 refuses the pair: a plain ring does the same work.
            params = {};
            params.flags = IORING_SETUP_CQSIZE;
            params.cq_entries = completionEntries;
            error = io_uring_queue_init_params(submissionEntries, &ring_, &params);
        }
        if (error < 0) {
            std::fprintf(stderr, "uring_floor_server: io_uring_setup: %s (errno %d)\n",
                         std::strerror(-error), -error);
            return 3;
        }
        // Saves the ring's descriptor lookup on every enter; older kernels do without.
        io_uring_register_ring_fd(&ring_);

        // One slot per connection for its existence test; the table may not outgrow the
        // descriptor limit.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        slots_ = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, connectionLimit));
        if ((error = io_uring_register_files_sparse(&ring_, slots_)) < 0) {
            std::fprintf(stderr, "uring_floor_server: file table: %s\n", std::strerror(-error));
            return 1;
        }
        if ((error = registerHeadBuffers()) < 0) {
            std::fprintf(stderr, "uring_floor_server: head buffers: %s\n", std::strerror(-error));
            return 1;
        }
        listener_ = listener;
        armAccept();
        return 0;
    }

    // Serves until the ring fails.
    int run() {
        io_uring_cqe* batch[completionBatch];
        while (true) {
            const int submitted = io_uring_submit_and_wait(&ring_, 1);
            if (submitted < 0 && submitted != -EINTR && submitted != -EBUSY &&
                submitted != -EAGAIN) {
                std::fprintf(stderr, "uring_floor_server: io_uring_enter: %s\n",
                             std::strerror(-submitted));
                return 1;
            }
            clock_.tick();
            unsigned n = 0;
            while ((n = io_uring_peek_batch_cqe(&ring_, batch, completionBatch)) > 0) {
                for (unsigned i = 0; i < n; ++i) {
                    complete(*batch[i]);
                }
                io_uring_cq_advance(&ring_, n);
            }
            // Buffers came back while the completions were handled.
            for (const std::uint32_t index : waitingForBuffer_) {
                armRecv(index, false);
            }
            waitingForBuffer_.clear();
        }
    }

private:
    int registerHeadBuffers() {
        const std::size_t ringBytes = headBufferCount * sizeof(io_uring_buf);
        void* memory =
            mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return -errno;
        }
        bufferRing_ = static_cast<io_uring_buf_ring*>(memory);
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
        registration.ring_entries = headBufferCount;
        registration.bgid = headBufferGroup;
        if (const int error = io_uring_register_buf_ring(&ring_, &registration, 0); error < 0) {
            return error;
        }
        io_uring_buf_ring_init(bufferRing_);
        // Pages are touched only as the kernel fills the buffers.
        heads_ = std::make_unique_for_overwrite<char[]>(headBufferCount * headBufferStride);
        for (unsigned id = 0; id < headBufferCount; ++id) {
            returnHeadBuffer(static_cast<unsigned short>(id));
        }
        return 0;
    }

    char* headBuffer(unsigned short id) { return heads_.get() + id * headBufferStride; }

    void returnHeadBuffer(unsigned short id) {
        io_uring_buf_ring_add(bufferRing_, headBuffer(id), headLimit, id,
                              io_uring_buf_ring_mask(headBufferCount), 0);
        io_uring_buf_ring_advance(bufferRing_, 1);
    }

    // A submission entry with room for `count` in a row (a chain must not be split between two
    // submissions); a full queue is submitted first.
    io_uring_sqe* entry(unsigned count = 1) {
        if (io_uring_sq_space_left(&ring_) < count) {
            io_uring_submit(&ring_);
        }
        return io_uring_get_sqe(&ring_);
    }

    static std::uint64_t data(std::uint32_t index, Op op) {
        return (std::uint64_t{index} << 4) | static_cast<std::uint64_t>(op);
    }
    static std::uint64_t data(Request& request, Op op) {
        return reinterpret_cast<std::uintptr_t>(&request) | static_cast<std::uint64_t>(op);
    }
    static Request& requestOf(std::uint64_t data) {
        return *reinterpret_cast<Request*>(data & ~opMask);
    }

    void complete(const io_uring_cqe& cqe) {
        const std::uint64_t data = cqe.user_data;
        const auto index = static_cast<std::uint32_t>(data >> 4);
        switch (static_cast<Op>(data & opMask)) {
            case Op::accept:
                return onAccepted(cqe);
            case Op::recv:
                return onReceived(index, cqe);
            case Op::probe:
                // The existence test failed; the rest of its chain posts nothing.
                return finish(requestOf(data), 404);
            case Op::open:
                return onOpened(requestOf(data), cqe.res);
            case Op::statx:
                requestOf(data).statxResult = cqe.res;
                return onFileRead(requestOf(data));
            case Op::read:
                requestOf(data).readResult = cqe.res;
                return onFileRead(requestOf(data));
            case Op::log:
                return settle(requestOf(data));
            case Op::send:
                return onSent(requestOf(data), cqe.res);
            case Op::ignore:
                return;  // a close or shutdown that failed: nothing to do
        }
    }

    void armAccept() {
        io_uring_sqe* sqe = entry();
        // Blocking sockets: the ring waits for them itself.
        io_uring_prep_multishot_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
        sqe->user_data = data(0, Op::accept);
    }

    void onAccepted(const io_uring_cqe& cqe) {
        if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
            armAccept();
        }
        if (cqe.res < 0) {
            return;
        }
        std::uint32_t index = 0;
        if (!freeConnections_.empty()) {
            index = freeConnections_.back();
            freeConnections_.pop_back();
        } else if (connections_.size() < slots_) {
            index = static_cast<std::uint32_t>(connections_.size());
            connections_.emplace_back();
        } else {
            closeSocket(cqe.res);
            return;
        }
        connections_[index] = Connection{cqe.res, false};
        armRecv(index, false);
    }

    // Queues the connection's next recv; `linked` when it follows the send of the entry before.
    void armRecv(std::uint32_t index, bool linked) {
        io_uring_sqe* sqe = linked ? io_uring_get_sqe(&ring_) : entry();
        io_uring_prep_recv(sqe, connections_[index].socket, nullptr, headLimit, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = headBufferGroup;
        sqe->user_data = data(index, Op::recv);
    }

    void onReceived(std::uint32_t index, const io_uring_cqe& cqe) {
        if (cqe.res == -ENOBUFS && !connections_[index].broken) {
            waitingForBuffer_.push_back(index);
            return;
        }
        const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
        const auto id = static_cast<unsigned short>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        if (cqe.res <= 0 || connections_[index].broken) {
            if (hasBuffer) {
                returnHeadBuffer(id);
            }
            closeConnection(index);
            return;
        }
        Request& request = takeRequest(index);
        char* head = headBuffer(id);
        head[cqe.res] = '\0';
        request.closeAfter = asksToClose(head);
        const char* path = cutPath(head);
        request.hasPath = path != nullptr;
        if (request.hasPath) {
            std::strcpy(request.path, path);
        }
        returnHeadBuffer(id);

        const char* name = servableName(request.hasPath ? request.path : nullptr);
        if (name == nullptr) {
            finish(request, 404);
            return;
        }
        // The existence test and the open, as one chain whose successes post nothing until the
        // open's own completion; the name is read when the entries are submitted.
        const unsigned slot = index;
        io_uring_sqe* sqe = entry(3);
        io_uring_prep_openat_direct(sqe, root_, name, probeFlags, 0, slot);
        sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        sqe->user_data = data(request, Op::probe);
        sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_close_direct(sqe, slot);
        sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        sqe->user_data = data(request, Op::probe);
        sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_openat(sqe, root_, name, openFlags, 0);
        sqe->user_data = data(request, Op::open);
    }

    void onOpened(Request& request, int result) {
        if (result < 0) {
            finish(request, 404);
            return;
        }
        request.file = result;
        request.pending = 2;
        io_uring_sqe* sqe = entry();
        io_uring_prep_statx(sqe, request.file, "", AT_EMPTY_PATH, STATX_BASIC_STATS,
                            &request.status);
        sqe->user_data = data(request, Op::statx);
        queueRead(request, 0);
    }

    void queueRead(Request& request, unsigned char flags) {
        io_uring_sqe* sqe = entry();
        io_uring_prep_read(sqe, request.file, request.out + answerHeadLimit, bodyLimit, 0);
        sqe->flags |= flags;
        sqe->user_data = data(request, Op::read);
    }

    // Once both statx and the read are back: a regular file no larger than the limit, read whole.
    void onFileRead(Request& request) {
        if (--request.pending > 0) {
            return;
        }
        const bool servable = request.statxResult == 0 && S_ISREG(request.status.stx_mode) &&
                              request.status.stx_size <= bodyLimit;
        if (servable && request.readResult == -EAGAIN) {
            // The file is opened non-blocking, so the ring reports pages not yet in memory instead
            // of waiting for them; a worker's read waits, as pread does.
            request.pending = 1;
            queueRead(request, IOSQE_ASYNC);
            return;
        }
        const bool whole =
            servable && request.readResult == static_cast<int>(request.status.stx_size);
        finish(request, whole ? 200 : 404);
    }

    // Composes the answer and the log line and queues the file's close, the log write, the send
    // and, on a kept connection, the next recv behind the send.
    void finish(Request& request, int status) {
        const char* connection = connectionField(request.closeAfter);
        char head[answerHeadLimit];
        std::size_t headLength = 0;
        std::size_t bodyLength = 0;
        if (status == 200) {
            bodyLength = request.status.stx_size;
            headLength = composeOkHead(head, bodyLength, request.status.stx_mtime.tv_sec, clock_,
                                       connection);
        } else {
            headLength = composeNotFound(head, clock_, connection);
        }
        char* answer = request.out + answerHeadLimit - headLength;
        std::memcpy(answer, head, headLength);
        request.answer = answer;
        request.answerLength = headLength + bodyLength;

        if (request.file >= 0) {
            io_uring_sqe* sqe = entry();
            io_uring_prep_close(sqe, request.file);
            sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
            sqe->user_data = data(0, Op::ignore);
            request.file = -1;
        }
        const std::size_t logLength = composeLogLine(request.logLine, clock_, status,
                                                     request.hasPath ? request.path : nullptr);
        io_uring_sqe* sqe = entry();
        io_uring_prep_write(sqe, STDOUT_FILENO, request.logLine, static_cast<unsigned>(logLength),
                            currentPosition);
        sqe->user_data = data(request, Op::log);

        Connection& client = connections_[request.connection];
        sqe = entry(2);
        io_uring_prep_send(sqe, client.socket, request.answer, request.answerLength, MSG_NOSIGNAL);
        sqe->user_data = data(request, Op::send);
        request.pending = 2;  // the log write and the send
        if (!request.closeAfter) {
            sqe->flags |= IOSQE_IO_LINK;
            armRecv(request.connection, true);
        }
    }

    void onSent(Request& request, int result) {
        const std::uint32_t index = request.connection;
        if (request.closeAfter) {
            closeConnection(index);
        } else if (result != static_cast<int>(request.answerLength)) {
            // The recv behind the send is cancelled with it, or ends once the socket is shut.
            connections_[index].broken = true;
            io_uring_sqe* sqe = entry();
            io_uring_prep_shutdown(sqe, connections_[index].socket, SHUT_RDWR);
            sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
            sqe->user_data = data(0, Op::ignore);
        }
        settle(request);
    }

    // Counts one of the last completions of a request; after the last, the request is free.
    void settle(Request& request) {
        if (--request.pending == 0) {
            freeRequests_.push_back(&request);
        }
    }

    Request& takeRequest(std::uint32_t index) {
        Request* request = nullptr;
        if (freeRequests_.empty()) {
            // Not value-initialised: zeroing the 70 KB buffer would cost more than the request.
            requests_.push_back(std::make_unique_for_overwrite<Request>());
            request = requests_.back().get();
        } else {
            request = freeRequests_.back();
            freeRequests_.pop_back();
        }
        request->connection = index;
        request->pending = 1;
        request->file = -1;
        return *request;
    }

    // Closes a connection with no operation of its own in flight.
    void closeConnection(std::uint32_t index) {
        closeSocket(connections_[index].socket);
        connections_[index] = Connection{};
        freeConnections_.push_back(index);
    }

    void closeSocket(int socket) {
        io_uring_sqe* sqe = entry();
        io_uring_prep_close(sqe, socket);
        sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
        sqe->user_data = data(0, Op::ignore);
    }

    io_uring ring_{};
    int root_;
    int listener_ = -1;
    unsigned slots_ = 0;
    Clock clock_;
    io_uring_buf_ring* bufferRing_ = nullptr;
    std::unique_ptr<char[]> heads_;
    std::vector<Connection> connections_;
    std::vector<std::uint32_t> freeConnections_;
    std::vector<std::uint32_t> waitingForBuffer_;
    std::vector<std::unique_ptr<Request>> requests_;
    std::vector<Request*> freeRequests_;
};

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const int status = readCommandLine(argc, argv, "uring_floor_server", line); status != 0) {
        return status;
    }
    const int listener = listenOn(line.port, 0);
    if (listener < 0) {
        std::perror("uring_floor_server: listen");
        return 1;
    }
    static UringFloor server(line.root);
    if (const int status = server.start(listener); status != 0) {
        return status;
    }
    return server.run();
}
