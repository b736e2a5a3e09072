#pragma once

// The event loop: one loop per thread, running connection fibers that wait for readiness, timers
// and the completions of the loop's io_uring, and holding idle connections parked without a fiber.

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string_view>
#include <vector>

#include "event/engine.hpp"
#include "support/file_descriptor.hpp"

struct io_uring_sqe;

namespace depot::event {

struct Fiber;
class Parked;
class Ring;
class StackPool;

// Readiness interest of one descriptor. It is registered edge-triggered with its reactor the first
// time something waits for it, and stays registered for the life of the descriptor: a connection
// whose request is there when it is accepted is served and closed without the loop ever watching
// it. At most one fiber waits for each direction.
struct IoWatch {
    int fd = -1;
    bool registered = false;
    Fiber* reader = nullptr;
    Fiber* writer = nullptr;
    // Set by the loop whenever the descriptor reports input (or its end); cleared by the reader
    // once a read finds nothing more. A reader that sees it cleared waits without trying a read
    // that would only fail with EAGAIN.
    bool readable = true;
    // Set once the peer has closed its side or the connection failed: from then on reads never
    // wait, since the end (or the error) is there to be read and no further event announces it.
    bool hangup = false;
    // How many times the loop has reported input, and room to write. An operation through the ring
    // completes while the loop goes on handling events, so a fiber that finds the socket dry or
    // full compares them with what they were before it began: a report that came meanwhile may be
    // of what it missed, and epoll reports each change once.
    std::uint32_t inputReports = 0;
    std::uint32_t outputReports = 0;
    // The owner, while it waits without a fiber (see Parked), and what it waits for.
    Parked* parked = nullptr;
    bool parkedForOutput = false;
};

// What a parked owner waits for: input (or the end of it), or room to write.
enum class ParkFor { input, output };

// The owner of a watched descriptor that waits for its peer without a fiber of its own, so that a
// connection holds no stack while it waits. The reactor owns it while it is parked and hands it
// back on a new fiber once the descriptor reports what it waits for, its end or an error (see
// wake). Parked owners that are still waiting when the loop ends are destroyed with it.
class Parked {
public:
    Parked() = default;
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    virtual ~Parked() = default;

    // Runs on a new fiber of the reactor that parked it; `self` hands the ownership back.
    virtual void unpark(std::unique_ptr<Parked> self) = 0;

private:
    friend class Reactor;
    // The reactor's list of parked owners, or (next_ alone) its line of owners waiting for a fiber.
    Parked* previous_ = nullptr;
    Parked* next_ = nullptr;
};

// One loop running stackful fibers on one thread. Fiber code is plain synchronous code: a read or
// write that would block waits through waitReadable/waitWritable, which suspends only the calling
// fiber. A fiber stays on its reactor's thread for life, so nothing it touches needs a lock unless
// another thread shares it.
//
// Readiness always comes from epoll. On the io_uring engine the loop also owns a ring: the
// operations of event/operations.hpp that fibers make during a turn are queued in it, and the loop
// submits them all and waits for their completions, for readiness (the epoll descriptor is watched
// through the ring) and for its timers in one kernel entry per turn. A turn that leaves nothing in
// the ring waits in epoll, as on the epoll engine.
class Reactor {
public:
    // A loop on the engine that configuredEngine() names.
    Reactor();
    explicit Reactor(Engine engine);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Starts `body` on a new fiber (256 KiB stack with a guard page) when its turn comes. This
    // reactor's thread only.
    void spawn(std::function<void()> body);
    // Gives `owner` a fiber of its own on which its unpark runs when its turn comes, as for a
    // parked owner whose descriptor reported input: a new connection starts the way an idle one
    // wakes. This reactor's thread only; an owner that no fiber can be had for ends here.
    void wake(std::unique_ptr<Parked> owner) noexcept;
    // Gives `owner` a fiber for bulk work (the next piece of a large answer). Bulk work runs after
    // the fibers that were ready when the turn began, first come first, and a turn runs at most
    // `bulkPerTurn` of it and stops after the first that ends past `bulkBudget`: so a loop serves
    // the requests that have arrived without waiting for bulk work of any size, and still does
    // some of it every turn. The owner waits without a fiber, and gets one when its turn comes.
    // This reactor's thread only; an owner that no fiber can be had for then ends.
    void wakeForBulk(std::unique_ptr<Parked> owner) noexcept;
    static constexpr std::size_t bulkPerTurn = 8;
    static constexpr std::chrono::microseconds bulkBudget{2000};
    // Runs `job` on this reactor's thread soon. Any thread. Throws when the job cannot be queued
    // (memory); `job` itself must not throw, as nothing on the loop could catch it.
    void post(std::function<void()> job);
    // Runs the loop until stop() has been called and every fiber has ended.
    void run();
    // Makes every wait return false and ends run() once the fibers are done. Any thread.
    void stop() noexcept;

    // The reactor of the calling thread, or null outside one.
    [[nodiscard]] static Reactor* current() noexcept;

    // Fiber side. Each wait returns false when the reactor is stopping, or when epoll refuses the
    // descriptor (a kind that cannot be polled, or the limit of watches reached).
    void unwatch(IoWatch& watch) noexcept;
    bool waitReadable(IoWatch& watch);
    bool waitWritable(IoWatch& watch);
    // Hands `owner` to the reactor until `watch` reports input (or its end), or room to write, as
    // `what` says; then unpark runs on a new fiber. `watch` must belong to `owner` and have no
    // waiting fiber, and it must have been read dry (not readable, no hangup), or written until
    // the socket took no more, or the event that would unpark it may already be gone. An owner
    // whose descriptor epoll refuses ends here.
    void park(IoWatch& watch,
              std::unique_ptr<Parked> owner,
              ParkFor what = ParkFor::input) noexcept;
    // Hands `owner` to the reactor for `delay`; then unpark runs on a new fiber. What its
    // descriptor reports meanwhile does not wake it. An owner parked while the reactor stops, or
    // that no timer can be had for, ends here.
    void parkFor(std::chrono::milliseconds delay, std::unique_ptr<Parked> owner) noexcept;
    bool sleepFor(std::chrono::milliseconds delay);
    // Lets every other ready fiber run before the caller goes on.
    bool yield();
    // Lets the caller go on as bulk work (see wakeForBulk), after every fiber that is ready.
    bool yieldForBulk();
    // The calling fiber's way into the loop's ring: a free submission entry when the caller is a
    // fiber of a loop that runs on io_uring and may wait now (the loop is not stopping and no
    // exception is unwinding); null otherwise, and then the caller makes the system call itself.
    [[nodiscard]] io_uring_sqe* ringEntry() noexcept;
    // Suspends the calling fiber until the operation prepared in `entry` (from ringEntry) has
    // completed, and returns its result: a count, or a negative errno. The operation's buffers
    // may live on the fiber's stack, since the fiber waits for it even while the loop stops.
    int awaitRing(io_uring_sqe* entry) noexcept;
    // Leaves the operation prepared in `entry` to the ring without waiting for it: for closes,
    // whose outcome changes nothing, and whose descriptor number stays taken until they run.
    void detachRing(io_uring_sqe* entry) noexcept;
    // Writes `text` (at most PIPE_BUF bytes) to the console descriptor `fd` through the loop's
    // ring, in the order in which the loop's fibers ask, and returns true; or returns false at once
    // when the caller is to make the locked write itself (off a fiber of a loop on io_uring, while
    // the loop stops or an exception unwinds, or when the write would reach the kernel alone and
    // no earlier line of the loop's is still to be written). `text` must stay valid until it
    // returns. The loop has one console write in the ring at a time: the lines that wait meanwhile
    // go in the next one, in order, as many as a pipe takes whole in one write (each line whole in
    // it), so that a full pipe, whose waiting writes the kernel retries newest first, cannot
    // reverse them. What a write did not take (a failure, or a short write) is written with the
    // locked write, in the same order.
    bool writeConsoleInOrder(int fd, std::string_view text) noexcept;
    [[nodiscard]] Engine engine() const noexcept { return engine_; }
    // True when a console write may go through this loop's ring and still never come out between
    // the pieces of another console text (which a slow pipe takes in pieces, under the console's
    // lock): this is the process's only loop, so no other thread writes while its fibers wait,
    // and its ring finishes writes that had to wait only inside its own kernel entries, not while
    // the loop itself writes.
    [[nodiscard]] bool consoleMayUseRing() const noexcept;

    // How many idle objects a pool of the calling thread keeps for its loop (workspaces, request
    // contexts): as many as the loop had fibers alive at once since it was last idle, and at least
    // `minimum`. On io_uring every request in flight holds a fiber while it waits for the ring, so
    // a loop under steady load needs about that many again turn after turn. Off a loop: `minimum`.
    [[nodiscard]] static std::size_t keptForLoad(std::size_t minimum) noexcept;
    // Has `trim` run on the calling thread whenever its loop has been idle for a moment, to cut its
    // pool back to the minimum it keeps. At most four per thread; a function already registered is
    // not registered again.
    static void trimWhenIdle(void (*trim)() noexcept) noexcept;
    // Fibers that have not finished, the running one included; parked owners have none.
    [[nodiscard]] std::size_t fiberCount() const noexcept { return live_.size(); }
    [[nodiscard]] bool stopping() const noexcept {
        return stopping_.load(std::memory_order_relaxed);
    }

private:
    // Owners waiting in line for a fiber, first come first, linked through Parked::next_: joining
    // costs no memory.
    class OwnerLine {
    public:
        [[nodiscard]] bool empty() const noexcept { return first_ == nullptr; }
        void push(Parked* owner) noexcept;
        [[nodiscard]] Parked* pop() noexcept;

    private:
        Parked* first_ = nullptr;
        Parked* last_ = nullptr;
    };

    // A console line waiting for its write (writeConsoleInOrder), on its fiber's stack.
    struct ConsoleLine;

    // A sleeping fiber, or a parked owner (whose fiber is null) that waits for the deadline.
    struct Timer {
        std::chrono::steady_clock::time_point deadline;
        std::size_t sequence;
        Fiber* fiber;
        Parked* owner;
        bool operator>(const Timer& other) const noexcept {
            return deadline != other.deadline ? deadline > other.deadline
                                              : sequence > other.sequence;
        }
    };

    [[nodiscard]] bool registered(IoWatch& watch) noexcept;
    std::unique_ptr<Fiber> newFiber();
    // Makes `fiber` live, with room for it in the ready lists; returns it.
    Fiber* adopt(std::unique_ptr<Fiber> fiber);
    void schedule(std::unique_ptr<Fiber> fiber);
    void start(Fiber* fiber);
    void resume(Fiber* fiber);
    void retire(Fiber* fiber) noexcept;
    void unpark(IoWatch& watch);
    // Fibers that work or wait for the ring: those alive, less those that wait for a bulk turn (a
    // bulk turn runs only a few of them) and those that wait for their peer or a timer, whose
    // number clients decide. So no behaviour of a client can fill the fiber limit.
    [[nodiscard]] std::size_t busyFibers() const noexcept {
        return live_.size() - bulk_.size() - idleWaiters_;
    }
    // Suspends the running fiber while it waits for its peer or a timer (see idleWaiters_).
    void suspendIdle();
    // Wakes the owners that waited for a fiber, first come first, while fewer than
    // ringFibersMax fibers are busy.
    void wakeDeferred() noexcept;
    // Gives `owner` a fiber of its own at once (wake, past the fiber limit of a loop on the ring).
    void giveFiber(std::unique_ptr<Parked> owner) noexcept;
    void linkParked(Parked* owner) noexcept;
    void unlinkParked(Parked* owner) noexcept;
    void destroyParked() noexcept;
    void runBulk();
    void suspend();
    void runPosted();
    void wakeAll();
    [[nodiscard]] int nextTimeoutMs() const;
    void expireTimers();
    // Waits up to `timeoutMs` (-1: no limit) for epoll's events and hands them to their fibers and
    // parked owners.
    void handleEpollEvents(int timeoutMs);
    // The same on the ring: submits the turn's operations and waits for completions (readiness
    // among them) in one entry, then hands each completion to its fiber.
    void waitOnRing(int timeoutMs);
    // Hands each completion the ring has posted to its fiber, and notes the watch's reports.
    void takeCompletions() noexcept;
    // True when an operation of the running fiber would reach the kernel alone (see ringEntry).
    [[nodiscard]] bool wouldEnterAlone() noexcept;
    // Puts the console lines waiting in line into the ring as one write, once the lines of the
    // write before have all been finished.
    void queueConsoleWrite() noexcept;
    // Hands each line of the console write that has completed its share of `result`, and its fiber
    // to the ready list, in order.
    void finishConsoleWrite(int result) noexcept;
    void setUpRing() noexcept;
    // For a loop that has been idle for a moment: cuts its stacks, spare fibers and the thread's
    // pools back to what an idle loop keeps.
    void trimPools() noexcept;

    Engine engine_;
    support::FileDescriptor epoll_;
    support::FileDescriptor wakeup_;
    Fiber* running_ = nullptr;
    std::vector<Fiber*> ready_;
    // The fibers of the loop turn under way; it takes turns with ready_ (see schedule).
    std::vector<Fiber*> batch_;
    // The place in batch_ of the fiber that runs.
    std::size_t batchIndex_ = 0;
    // Every fiber that has not finished; the other lists point into these.
    std::vector<std::unique_ptr<Fiber>> live_;
    // Finished fibers, kept to run the next ones: a parked connection takes one per request.
    std::vector<std::unique_ptr<Fiber>> spareFibers_;
    // Owners waiting without a fiber, each owned by the reactor until it is unparked.
    Parked* parked_ = nullptr;
    // Bulk work waiting for its turn, first come first: fibers that yielded in the middle of it,
    // and owners that have no fiber yet (wakeForBulk), which wait without one, so that a burst of
    // large answers costs a place in line each and nothing more. The two lines take turns.
    std::deque<Fiber*> bulk_;
    OwnerLine bulkOwners_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::size_t timerSequence_ = 0;
    std::atomic<bool> stopping_{false};

    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;  // guarded by postedMutex_

    // Stacks of finished fibers, kept for the next ones: mapping and unmapping a stack per
    // connection would dominate the cost of short connections.
    std::unique_ptr<StackPool> stacks_;

    // On io_uring a request holds its fiber, and its stack, across its waits for the ring. With
    // more than this many alive at once, each turn's fibers run on stacks that have left the
    // cache, and nothing is gained: one kernel entry already carries a large batch. Owners woken
    // beyond it (by readiness, a timer or as new connections) wait in deferred_, in order and
    // without a fiber, for fibers to end. Only busy fibers count (busyFibers): a burst of large
    // answers, or clients that do not read, must not keep new requests waiting behind them.
    static constexpr std::size_t ringFibersMax = 64;
    // Owners whose descriptor reported what they wait for, waiting for a fiber. A loop that ends
    // destroys them with its parked owners.
    OwnerLine deferred_;
    // The most fibers that held a stack at once since the loop was last idle.
    std::size_t busyPeak_ = 0;
    // The loop's ring on the io_uring engine, set up on the loop's own thread when it starts.
    std::unique_ptr<Ring> ring_;
    // Fibers that wait for a completion of the ring.
    std::size_t ringWaiters_ = 0;
    // Fibers that wait for their descriptor (waitReadable, waitWritable) or a timer (sleepFor).
    std::size_t idleWaiters_ = 0;
    // Console lines waiting to enter the ring, in the order they were written; the lines of the
    // write in the ring, gathered in consoleParts_; and the lines of the last write whose fibers
    // have not yet finished them (a short write's rest is written with the locked write).
    static constexpr std::size_t consolePartsMax = 64;
    ConsoleLine* consoleFirst_ = nullptr;
    ConsoleLine* consoleLast_ = nullptr;
    ConsoleLine* consoleWriting_ = nullptr;
    std::size_t consoleUnfinished_ = 0;
    std::array<iovec, consolePartsMax> consoleParts_{};
    // The ring watches the epoll descriptor (a multishot poll), and has reported it readable.
    bool epollWatched_ = false;
    bool epollReadable_ = false;

    // The loop's own stack, as the sanitizer needs to know it when fibers switch back to it.
    const void* loopStackBottom_ = nullptr;
    std::size_t loopStackSize_ = 0;
    // The thread sanitizer's context of the loop itself, which fibers switch back to.
    void* loopRaceContext_ = nullptr;
};

}  // namespace depot::event
