// The loop: fibers started on pooled stacks, parked owners, timers, posted jobs and the ring's
// completions, with the sanitizers told of every stack switch.

#include "event/reactor.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "event/fiber.hpp"
#include "event/ring.hpp"
#include "event/stack_pool.hpp"
#include "support/console.hpp"
#include "support/memory_release.hpp"

namespace depot::event {

namespace context = boost::context;

namespace {

thread_local Reactor* currentReactor = nullptr;
// Loops of the process (see consoleMayUseRing).
std::atomic<std::size_t> reactorCount{0};
// The trims of the thread's pools, run when its loop has been idle for a moment.
thread_local std::array<void (*)() noexcept, 4> idleTrims{};
constexpr std::size_t fiberStackSize = 256 * 1024;
// How long a loop stays idle before it gives back what its stacks hold: long enough that a loop
// under load never gives back pages its next turn touches again, short enough that memory after a
// burst goes at once for any reader.
constexpr int idleReleaseDelayMs = 50;
// Finished fibers kept for the next ones. The fibers of one loop turn run one after another on the
// same stack, so only those waiting at once inside a handler need more; a burst of those leaves no
// more than this many behind on each loop, however many loops there are.
constexpr std::size_t sparesKept = 8;
// Free stacks an idle loop keeps: the next request's. A loop under load keeps one for each fiber
// it ran at once (StackPool::keepFor), so a burst maps its stacks once, and leaves none behind.
constexpr std::size_t stacksKeptIdle = 1;

std::system_error systemError(const char* what) {
    return {errno, std::system_category(), what};
}

// What a fiber that waits for the ring leaves on its stack for the completion to fill in.
struct RingCompletion {
    Fiber* fiber;
    int result;
};

// The user data of the ring's completions that are not a fiber's: operations nobody waits for, the
// watch on the epoll descriptor, and the loop's console write.
constexpr std::uint64_t detachedData = 0;
constexpr std::uint64_t epollData = 1;
constexpr std::uint64_t consoleData = 2;

// epoll events taken per epoll_wait.
constexpr std::size_t eventsPerWait = 256;

}  // namespace

Reactor::Reactor() : Reactor(configuredEngine()) {}

Reactor::Reactor(Engine engine)
    : engine_(engine), stacks_(std::make_unique<StackPool>(fiberStackSize, stacksKeptIdle)) {
    reactorCount.fetch_add(1);
    spareFibers_.reserve(sparesKept);
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
        throw systemError("epoll_create1");
    }
    wakeup_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeup_) {
        throw systemError("eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &event) != 0) {
        throw systemError("epoll_ctl");
    }
}

Reactor::~Reactor() {
    reactorCount.fetch_sub(1);
    destroyParked();
    // Fibers that never finished (the reactor did not run to its end) unwind here, while the pool
    // that takes their stacks back still exists.
    live_.clear();
}

Reactor* Reactor::current() noexcept {
    return currentReactor;
}

void Reactor::spawn(std::function<void()> body) {
    std::unique_ptr<Fiber> fiber = newFiber();
    fiber->body = std::move(body);
    schedule(std::move(fiber));
}

Fiber* Reactor::adopt(std::unique_ptr<Fiber> fiber) {
    // Every live fiber is in the ready list at most once, so with room for all of them in both
    // lists that take turns as the ready list, making a fiber ready never allocates, in the loop or
    // in a wait. A fiber that cannot be given that room is not adopted.
    const std::size_t fibers = live_.size() + 1;
    for (std::vector<Fiber*>* list : {&ready_, &batch_}) {
        if (list->capacity() < fibers) {
            list->reserve(std::max(fibers, 2 * list->capacity()));
        }
    }
    // Room for every live fiber among the spares, so that keeping a finished one never allocates.
    if (spareFibers_.capacity() < fibers) {
        spareFibers_.reserve(std::max(fibers, 2 * spareFibers_.capacity()));
    }
    Fiber* const adopted = fiber.get();
    adopted->liveIndex = live_.size();
    live_.push_back(std::move(fiber));
    return adopted;
}

void Reactor::schedule(std::unique_ptr<Fiber> fiber) {
    ready_.push_back(adopt(std::move(fiber)));
}

// A fiber takes its stack only when its turn comes. Of a batch of connections that each serve a
// request and end their fiber, every one then runs on the stack the one before it gave back, still
// in the cache, instead of each holding a cold stack of its own from the start of the batch.
void Reactor::start(Fiber* fiber) {
    PooledStack allocator(*stacks_);
    context::stack_context stack = allocator.allocate();
    fiber->stackBottom = static_cast<char*>(stack.sp) - stack.size;
    fiber->stackSize = stack.size;
    // Creating the fiber enters its stack once, so the new fiber's race context is current
    // meanwhile.
    switchRaceContext(fiber->raceContext);
    fiber->self =
        context::fiber(std::allocator_arg, context::preallocated(stack.sp, stack.size, stack),
                       allocator, [this, fiber](context::fiber&& loop) {
                           fiber->loop = std::move(loop);
                           finishSwitch(nullptr, &loopStackBottom_, &loopStackSize_);
                           try {
                               if (fiber->parked != nullptr) {
                                   fiber->parked->unpark(std::unique_ptr<Parked>(fiber->parked));
                               } else {
                                   fiber->body();
                               }
                           } catch (const context::detail::forced_unwind&) {
                               throw;
                           } catch (...) {
                               // Past the fiber's entry a failure would end the process. What the
                               // fiber ran (a connection) has ended in the unwinding; the loop and
                               // its other fibers go on.
                           }
                           fiber->body = nullptr;
                           fiber->finished = true;
                           // A null fake-stack slot tells the sanitizer this stack is gone for
                           // good.
                           startSwitch(nullptr, loopStackBottom_, loopStackSize_);
                           return std::move(fiber->loop);
                       });
    switchRaceContext(loopRaceContext_);
    fiber->started = true;
    busyPeak_ = std::max(busyPeak_, stacks_->inUse());
    stacks_->keepFor(busyPeak_);
}

void Reactor::post(std::function<void()> job) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void Reactor::stop() noexcept {
    stopping_.store(true);
    // Waking the loop is enough, and needs no job that could fail to be allocated.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void Reactor::resume(Fiber* fiber) {
    if (!fiber->started) {
        try {
            start(fiber);
        } catch (...) {
            // No stack to be had (memory or mappings ran out): the fiber ends before it began,
            // and what it was to run (a connection) ends with it.
            fiber->finished = true;
            retire(fiber);
            return;
        }
    }
    running_ = fiber;
    void* fakeStack = nullptr;
    switchRaceContext(fiber->raceContext);
    startSwitch(&fakeStack, fiber->stackBottom, fiber->stackSize);
    fiber->self = std::move(fiber->self).resume();
    finishSwitch(fakeStack, nullptr, nullptr);
    running_ = nullptr;
    if (fiber->finished) {
        // A finishing fiber keeps its race context until here, so that the frames it leaves on
        // its way out are counted against its own context and not the loop's.
        switchRaceContext(loopRaceContext_);
        retire(fiber);
    }
}

void Reactor::retire(Fiber* fiber) noexcept {
    // Connections that park end their fiber after every request: the removal must not cost a
    // search through every live fiber, and the fiber is kept for the next one.
    const std::size_t index = fiber->liveIndex;
    std::swap(live_[index], live_.back());
    live_[index]->liveIndex = index;
    std::unique_ptr<Fiber> retired = std::move(live_.back());
    live_.pop_back();
    if (retired->started && spareFibers_.size() < std::max(sparesKept, busyPeak_) &&
        spareFibers_.size() < spareFibers_.capacity()) {
        retired->started = false;
        retired->finished = false;
        retired->parked = nullptr;
        retired->fakeStack = nullptr;
        spareFibers_.push_back(std::move(retired));
    }
}

std::unique_ptr<Fiber> Reactor::newFiber() {
    if (spareFibers_.empty()) {
        return std::make_unique<Fiber>();
    }
    std::unique_ptr<Fiber> fiber = std::move(spareFibers_.back());
    spareFibers_.pop_back();
    return fiber;
}

void Reactor::suspend() {
    Fiber* fiber = running_;
    switchRaceContext(loopRaceContext_);
    startSwitch(&fiber->fakeStack, loopStackBottom_, loopStackSize_);
    fiber->loop = std::move(fiber->loop).resume();
    finishSwitch(fiber->fakeStack, &loopStackBottom_, &loopStackSize_);
}

bool Reactor::registered(IoWatch& watch) noexcept {
    if (watch.registered) {
        return true;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &watch;
    // Edge-triggered, yet nothing is missed: epoll reports the state at registration as an edge.
    watch.registered = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watch.fd, &event) == 0;
    return watch.registered;
}

void Reactor::park(IoWatch& watch, std::unique_ptr<Parked> owner, ParkFor what) noexcept {
    if (!registered(watch)) {
        return;
    }
    Parked* parked = owner.release();
    linkParked(parked);
    watch.parked = parked;
    watch.parkedForOutput = what == ParkFor::output;
}

void Reactor::parkFor(std::chrono::milliseconds delay, std::unique_ptr<Parked> owner) noexcept {
    if (stopping()) {
        return;
    }
    try {
        timers_.push(
            {std::chrono::steady_clock::now() + delay, timerSequence_, nullptr, owner.get()});
    } catch (const std::bad_alloc&) {
        return;
    }
    ++timerSequence_;
    linkParked(owner.release());
}

void Reactor::linkParked(Parked* owner) noexcept {
    owner->previous_ = nullptr;
    owner->next_ = parked_;
    if (parked_ != nullptr) {
        parked_->previous_ = owner;
    }
    parked_ = owner;
}

void Reactor::unlinkParked(Parked* owner) noexcept {
    if (owner->previous_ != nullptr) {
        owner->previous_->next_ = owner->next_;
    } else {
        parked_ = owner->next_;
    }
    if (owner->next_ != nullptr) {
        owner->next_->previous_ = owner->previous_;
    }
    owner->previous_ = owner->next_ = nullptr;
}

void Reactor::unpark(IoWatch& watch) {
    Parked* parked = watch.parked;
    watch.parked = nullptr;
    unlinkParked(parked);
    wake(std::unique_ptr<Parked>(parked));
}

void Reactor::OwnerLine::push(Parked* owner) noexcept {
    owner->next_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = owner;
    last_ = owner;
}

Parked* Reactor::OwnerLine::pop() noexcept {
    Parked* owner = first_;
    if (owner != nullptr) {
        first_ = owner->next_;
        if (first_ == nullptr) {
            last_ = nullptr;
        }
        owner->next_ = nullptr;
    }
    return owner;
}

void Reactor::wakeDeferred() noexcept {
    while (!deferred_.empty() && busyFibers() < ringFibersMax) {
        giveFiber(std::unique_ptr<Parked>(deferred_.pop()));
    }
}

void Reactor::wake(std::unique_ptr<Parked> owner) noexcept {
    if (ring_ && busyFibers() >= ringFibersMax) {
        deferred_.push(owner.release());
        return;
    }
    giveFiber(std::move(owner));
}

void Reactor::giveFiber(std::unique_ptr<Parked> owner) noexcept {
    std::unique_ptr<Fiber> fiber;
    try {
        fiber = newFiber();
        fiber->parked = owner.release();
        schedule(std::move(fiber));
    } catch (...) {
        // No memory for a fiber: the owner ends here (with the fiber that owns it by now, if any).
    }
}

void Reactor::wakeForBulk(std::unique_ptr<Parked> owner) noexcept {
    bulkOwners_.push(owner.release());
}

bool Reactor::yieldForBulk() {
    if (stopping()) {
        return false;
    }
    bulk_.push_back(running_);
    suspend();
    return !stopping();
}

void Reactor::runBulk() {
    const auto until = std::chrono::steady_clock::now() + bulkBudget;
    for (std::size_t n = 0; n < bulkPerTurn && !(bulk_.empty() && bulkOwners_.empty()); ++n) {
        if (n > 0 && std::chrono::steady_clock::now() >= until) {
            break;
        }
        if (!bulkOwners_.empty() && (bulk_.empty() || n % 2 == 1)) {
            std::unique_ptr<Parked> owner(bulkOwners_.pop());
            Fiber* fiber = nullptr;
            try {
                std::unique_ptr<Fiber> created = newFiber();
                created->parked = owner.release();
                fiber = adopt(std::move(created));
            } catch (...) {
                continue;  // no memory for a fiber: the owner ends here (with its fiber, if any)
            }
            resume(fiber);
            continue;
        }
        Fiber* fiber = bulk_.front();
        bulk_.pop_front();
        resume(fiber);
    }
}

void Reactor::destroyParked() noexcept {
    for (OwnerLine* line : {&deferred_, &bulkOwners_}) {
        while (Parked* owner = line->pop()) {
            delete owner;
        }
    }
    while (parked_ != nullptr) {
        Parked* parked = parked_;
        unlinkParked(parked);
        delete parked;
    }
}

void Reactor::unwatch(IoWatch& watch) noexcept {
    if (watch.registered) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch.fd, nullptr);
        watch.registered = false;
    }
}

void Reactor::suspendIdle() {
    ++idleWaiters_;
    suspend();
    --idleWaiters_;
}

bool Reactor::waitReadable(IoWatch& watch) {
    if (stopping() || !registered(watch)) {
        return false;
    }
    watch.reader = running_;
    suspendIdle();
    watch.reader = nullptr;
    return !stopping();
}

bool Reactor::waitWritable(IoWatch& watch) {
    if (stopping() || !registered(watch)) {
        return false;
    }
    watch.writer = running_;
    suspendIdle();
    watch.writer = nullptr;
    return !stopping();
}

bool Reactor::yield() {
    if (stopping()) {
        return false;
    }
    ready_.push_back(running_);
    suspend();
    return !stopping();
}

bool Reactor::sleepFor(std::chrono::milliseconds delay) {
    if (stopping()) {
        return false;
    }
    timers_.push({std::chrono::steady_clock::now() + delay, timerSequence_++, running_, nullptr});
    suspendIdle();
    return !stopping();
}

void Reactor::runPosted() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(postedMutex_);
        jobs.swap(posted_);
    }
    for (auto& job : jobs) {
        job();
    }
}

int Reactor::nextTimeoutMs() const {
    if (!ready_.empty() || !bulk_.empty() || !bulkOwners_.empty() ||
        (!deferred_.empty() && busyFibers() < ringFibersMax)) {
        return 0;
    }
    if (timers_.empty()) {
        return -1;
    }
    const auto wait = timers_.top().deadline - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void Reactor::expireTimers() {
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.top().deadline <= now) {
        const Timer timer = timers_.top();
        timers_.pop();
        if (timer.fiber != nullptr) {
            ready_.push_back(timer.fiber);
        } else {
            unlinkParked(timer.owner);
            wake(std::unique_ptr<Parked>(timer.owner));
        }
    }
}

void Reactor::wakeAll() {
    // On stop every fiber that waits is made ready; its wait returns false and it winds down.
    while (!timers_.empty()) {
        timers_.pop();
    }
    ready_.insert(ready_.end(), bulk_.begin(), bulk_.end());
    bulk_.clear();
    for (const std::unique_ptr<Fiber>& fiber : live_) {
        if (!fiber->awaitingRing &&
            std::find(ready_.begin(), ready_.end(), fiber.get()) == ready_.end()) {
            ready_.push_back(fiber.get());
        }
    }
}

void Reactor::run() {
    currentReactor = this;
    loopRaceContext_ = currentRaceContext();
    setUpRing();
    while (true) {
        // One batch per turn: fibers made ready meanwhile (a large body yielding between its
        // pieces) wait for the next turn, after a poll that does not block, so that they cannot
        // keep the loop from noticing other connections' events. A fiber started meanwhile may
        // grow the batch's storage, so it is walked by index.
        wakeDeferred();
        batch_.swap(ready_);
        for (batchIndex_ = 0; batchIndex_ < batch_.size(); ++batchIndex_) {
            resume(batch_[batchIndex_]);
        }
        // Then a bounded share of bulk work, so that no turn's length grows with the number of
        // connections that have bulk work waiting.
        const bool bulk = !bulk_.empty() || !bulkOwners_.empty();
        runBulk();
        if (!batch_.empty() || bulk) {
            // What the turn freed is given back by a thread of its own, never by the loop.
            support::noteWorkForMemoryRelease();
        }
        batch_.clear();
        if (stopping()) {
            if (live_.empty()) {
                break;
            }
            wakeAll();
            if (!ready_.empty()) {
                continue;
            }
            // Only fibers that wait for the ring are left: their operations end soon, and the
            // loop waits for them below.
        }
        // A loop that waits for its peers gives back what it keeps for a busy loop (spare stacks
        // and their pages, spare fibers, the thread's pools) once it has stayed quiet for a
        // moment: at once would fault a stack's pages in afresh on every turn of a loop under
        // load. A wait for the ring's completions is no such wait: the fibers that wait for them
        // run again at once.
        int timeout = nextTimeoutMs();
        const bool releaseWhenQuiet =
            timeout != 0 && ringWaiters_ == 0 && (busyPeak_ > 0 || stacks_->holdsIdleMemory());
        if (releaseWhenQuiet) {
            timeout = timeout < 0 ? idleReleaseDelayMs : std::min(timeout, idleReleaseDelayMs);
        }
        const auto waitBegan = std::chrono::steady_clock::now();
        // A turn that left nothing in the ring waits in epoll alone: readiness then wakes the loop
        // directly, not through the ring's watch on the epoll descriptor and a second call to take
        // the events.
        if (ring_ && (ringWaiters_ > 0 || io_uring_sq_ready(&ring_->raw()) > 0)) {
            waitOnRing(timeout);
        } else {
            if (ring_) {
                takeCompletions();  // what the ring posted meanwhile (its watch's reports)
            }
            handleEpollEvents(timeout);
        }
        expireTimers();
        // Quiet means the whole delay passed: a wait can end early with nothing to run, when an
        // event it reports was taken by an earlier epoll_wait.
        if (releaseWhenQuiet && ready_.empty() && bulk_.empty() && bulkOwners_.empty() &&
            std::chrono::steady_clock::now() - waitBegan >=
                std::chrono::milliseconds(idleReleaseDelayMs)) {
            trimPools();
        }
    }
    // Connections still parked end with the loop, on its thread.
    destroyParked();
    if (ring_) {
        ring_->submit();  // the closes left to it
        ring_.reset();
    }
    currentReactor = nullptr;
}

std::size_t Reactor::keptForLoad(std::size_t minimum) noexcept {
    return currentReactor == nullptr ? minimum : std::max(minimum, currentReactor->busyPeak_);
}

void Reactor::trimWhenIdle(void (*trim)() noexcept) noexcept {
    for (auto& slot : idleTrims) {
        if (slot == trim) {
            return;
        }
        if (slot == nullptr) {
            slot = trim;
            return;
        }
    }
}

void Reactor::trimPools() noexcept {
    busyPeak_ = 0;
    stacks_->trim();
    support::noteWorkForMemoryRelease();
    if (spareFibers_.size() > sparesKept) {
        spareFibers_.resize(sparesKept);
    }
    for (const auto trim : idleTrims) {
        if (trim != nullptr) {
            trim();
        }
    }
}

void Reactor::setUpRing() noexcept {
    if (engine_ != Engine::ioUring) {
        return;
    }
    // The ring belongs to the thread that submits to it, so it is made here and not with the
    // reactor. A loop that cannot have one (memory) runs on epoll alone, which serves the same.
    try {
        ring_ = std::make_unique<Ring>();
    } catch (...) {
        ring_.reset();
    }
}

bool Reactor::consoleMayUseRing() const noexcept {
    return ring_ && ring_->defersTaskRun() && reactorCount.load() == 1;
}

// An operation that would reach the kernel alone is made as its system call: the same one kernel
// entry, without the wait for the loop's turn. It would be alone when nothing is queued in the
// ring, no fiber waits for it, and no other fiber runs in this turn before the loop enters the
// kernel (one request at a time, as at one connection).
bool Reactor::wouldEnterAlone() noexcept {
    return ringWaiters_ == 0 && io_uring_sq_ready(&ring_->raw()) == 0 &&
           batchIndex_ + 1 >= batch_.size() && bulk_.empty() && bulkOwners_.empty();
}

io_uring_sqe* Reactor::ringEntry() noexcept {
    if (!ring_ || running_ == nullptr || stopping() || std::uncaught_exceptions() > 0 ||
        wouldEnterAlone()) {
        return nullptr;
    }
    return ring_->entry();
}

struct Reactor::ConsoleLine {
    int fd;
    std::string_view text;
    RingCompletion completion;
    ConsoleLine* next = nullptr;
};

bool Reactor::writeConsoleInOrder(int fd, std::string_view text) noexcept {
    if (!ring_ || running_ == nullptr || stopping() || std::uncaught_exceptions() > 0 ||
        (consoleUnfinished_ == 0 && consoleFirst_ == nullptr && wouldEnterAlone())) {
        return false;
    }
    ConsoleLine line{fd, text, {running_, 0}};
    (consoleLast_ != nullptr ? consoleLast_->next : consoleFirst_) = &line;
    consoleLast_ = &line;
    running_->awaitingRing = true;
    ++ringWaiters_;
    suspend();
    // The fibers of one write run in the order of its lines: what it did not take of this one goes
    // out here, before any later line of the loop's.
    const int result = line.completion.result;
    if (result < 0) {
        support::noteConsoleWriteFailure(-result);
    } else if (const auto written = static_cast<std::size_t>(result); written < text.size()) {
        support::writeConsole(fd, text.substr(written));
    }
    --consoleUnfinished_;
    return true;
}

void Reactor::queueConsoleWrite() noexcept {
    if (consoleWriting_ != nullptr || consoleUnfinished_ > 0 || consoleFirst_ == nullptr) {
        return;
    }
    io_uring_sqe* entry = ring_->entry();
    if (entry == nullptr) {
        return;
    }
    // Lines of one descriptor, as many as a pipe takes whole in one write: a pipe then takes all
    // of them or waits for room for all, and a failure report written meanwhile with the locked
    // write cannot come out between their bytes.
    const int fd = consoleFirst_->fd;
    std::size_t parts = 0;
    std::size_t bytes = 0;
    ConsoleLine* last = nullptr;
    for (ConsoleLine* line = consoleFirst_;
         line != nullptr && line->fd == fd && parts < consoleParts_.size() &&
         (parts == 0 || bytes + line->text.size() <= PIPE_BUF);
         line = line->next) {
        consoleParts_[parts++] = iovec{const_cast<char*>(line->text.data()), line->text.size()};
        bytes += line->text.size();
        last = line;
    }
    consoleWriting_ = consoleFirst_;
    consoleFirst_ = last->next;
    last->next = nullptr;
    if (consoleFirst_ == nullptr) {
        consoleLast_ = nullptr;
    }
    consoleUnfinished_ = parts;
    // -1: at the descriptor's own position, as write(2).
    io_uring_prep_writev(entry, fd, consoleParts_.data(), static_cast<unsigned>(parts),
                         static_cast<std::uint64_t>(-1));
    io_uring_sqe_set_data64(entry, consoleData);
}

void Reactor::finishConsoleWrite(int result) noexcept {
    auto left = static_cast<std::size_t>(std::max(result, 0));
    ConsoleLine* line = consoleWriting_;
    consoleWriting_ = nullptr;
    while (line != nullptr) {
        ConsoleLine* next = line->next;
        const std::size_t taken = std::min(left, line->text.size());
        left -= taken;
        line->completion.result = result < 0 ? result : static_cast<int>(taken);
        line->completion.fiber->awaitingRing = false;
        --ringWaiters_;
        // Every live fiber has room in the ready list (adopt), so this cannot allocate.
        ready_.push_back(line->completion.fiber);
        line = next;
    }
}

int Reactor::awaitRing(io_uring_sqe* entry) noexcept {
    RingCompletion completion{running_, 0};
    io_uring_sqe_set_data(entry, &completion);
    running_->awaitingRing = true;
    ++ringWaiters_;
    suspend();
    return completion.result;
}

void Reactor::detachRing(io_uring_sqe* entry) noexcept {
    io_uring_sqe_set_data64(entry, detachedData);
    if ((ring_->raw().features & IORING_FEAT_CQE_SKIP) != 0) {
        entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }
}

void Reactor::waitOnRing(int timeoutMs) {
    queueConsoleWrite();
    if (!epollWatched_) {
        if (io_uring_sqe* entry = ring_->entry()) {
            io_uring_prep_poll_multishot(entry, epoll_.get(), POLLIN);
            io_uring_sqe_set_data64(entry, epollData);
            epollWatched_ = true;
        }
    }
    if (timeoutMs == 0 || epollReadable_) {
        ring_->submit();
    } else {
        ring_->submitAndWait(timeoutMs);
    }
    takeCompletions();
    if (epollReadable_) {
        handleEpollEvents(0);
    }
}

void Reactor::takeCompletions() noexcept {
    io_uring& ring = ring_->raw();
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring, head, cqe) {
        ++seen;
        const std::uint64_t data = io_uring_cqe_get_data64(cqe);
        if (data == epollData) {
            epollReadable_ = true;
            if ((cqe->flags & IORING_CQE_F_MORE) == 0) {
                epollWatched_ = false;  // the kernel ended the watch: it is set again next turn
            }
        } else if (data == consoleData) {
            finishConsoleWrite(cqe->res);
        } else if (data != detachedData && data != LIBURING_UDATA_TIMEOUT) {
            // Nor is liburing's own timeout a fiber's (queued only where the ring lacks
            // IORING_FEAT_EXT_ARG, which Ring refuses).
            auto* completion = reinterpret_cast<RingCompletion*>(data);
            completion->result = cqe->res;
            completion->fiber->awaitingRing = false;
            --ringWaiters_;
            // Every live fiber has room in the ready list (adopt), so this cannot allocate.
            ready_.push_back(completion->fiber);
        }
    }
    io_uring_cq_advance(&ring, seen);
}

void Reactor::handleEpollEvents(int timeoutMs) {
    std::array<epoll_event, eventsPerWait> events{};
    const int count =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeoutMs);
    // A full batch may have left events behind: the ring's watch reports only new ones.
    epollReadable_ = count == static_cast<int>(events.size());
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.ptr == nullptr) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeup_.get(), &value, sizeof value);
            runPosted();
            continue;
        }
        auto* watch = static_cast<IoWatch*>(event.data.ptr);
        const bool failed = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
        if (failed || (event.events & EPOLLRDHUP) != 0) {
            watch->hangup = true;
        }
        if (failed || (event.events & (EPOLLIN | EPOLLRDHUP)) != 0) {
            watch->readable = true;
            ++watch->inputReports;
            if (watch->reader != nullptr) {
                ready_.push_back(watch->reader);
                watch->reader = nullptr;
            } else if (watch->parked != nullptr && (failed || !watch->parkedForOutput)) {
                unpark(*watch);
            }
        }
        if (failed || (event.events & EPOLLOUT) != 0) {
            ++watch->outputReports;
            if (watch->writer != nullptr) {
                ready_.push_back(watch->writer);
                watch->writer = nullptr;
            } else if (watch->parked != nullptr && (failed || watch->parkedForOutput)) {
                unpark(*watch);
            }
        }
    }
}

}  // namespace depot::event
