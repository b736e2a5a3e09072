#include "event/reactor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event/ring.hpp"
#include "support/file_descriptor.hpp"

namespace depot::event {
namespace {

std::ptrdiff_t openDescriptorCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
}

// epoll refuses a directory, as it refuses every descriptor that cannot be polled. The refusal
// comes at the first wait, since nothing is registered before; the wait fails instead of hanging.
TEST(Reactor, DescriptorThatEpollRefusesFailsTheWaitAndEndsTheParkedOwner) {
    Reactor reactor;
    const std::ptrdiff_t before = openDescriptorCount();
    support::FileDescriptor unwatchable(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(unwatchable);
    std::optional<bool> readable;
    std::optional<bool> writable;
    bool ownerEnded = false;

    struct Owner final : Parked {
        explicit Owner(bool& ended) : ended_(ended) {}
        ~Owner() override { ended_ = true; }
        void unpark(std::unique_ptr<Parked>) override {}
        bool& ended_;
    };
    reactor.spawn([&] {
        IoWatch watch;
        watch.fd = unwatchable.get();
        readable = reactor.waitReadable(watch);
        writable = reactor.waitWritable(watch);
        reactor.park(watch, std::make_unique<Owner>(ownerEnded));
        unwatchable.reset();
        reactor.stop();
    });
    reactor.run();

    EXPECT_EQ(readable, false);
    EXPECT_EQ(writable, false);
    EXPECT_TRUE(ownerEnded);
    EXPECT_EQ(openDescriptorCount(), before);
}

// Pages of [begin, begin + bytes) in memory; pages no longer mapped count as none.
std::size_t residentBytes(const char* begin, std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(begin) + bytes;
    std::size_t resident = 0;
    for (std::uintptr_t at = first; at < end; at += page) {
        unsigned char in = 0;
        if (::mincore(reinterpret_cast<void*>(at), page, &in) == 0 && (in & 1) != 0) {
            resident += page;
        }
    }
    return resident;
}

// A burst of fibers alive at once, each deep in its stack, leaves the loop with about one stack's
// worth of pages once it goes idle, however many ran: on a node with many loops, the stacks that
// every loop kept would add up to more than the server needs when idle.
TEST(Reactor, AnIdleLoopKeepsOneStacksWorthOfPages) {
    constexpr std::size_t fibers = 32;
    constexpr std::size_t depth = 64 * 1024;
    Reactor reactor;
    std::vector<const char*> stacks(fibers, nullptr);
    std::atomic<std::size_t> residentAtPeak{0};
    std::atomic<std::size_t> finished{0};
    reactor.spawn([&] {
        for (std::size_t i = 0; i < fibers; ++i) {
            reactor.spawn([&, i] {
                char frame[depth];
                std::memset(frame, static_cast<int>(i), sizeof frame);
                stacks[i] = frame;
                if (i == fibers - 1) {
                    // Every fiber has its frame filled and waits.
                    std::size_t all = 0;
                    for (const char* stack : stacks) {
                        all += residentBytes(stack, depth);
                    }
                    residentAtPeak = all;
                }
                reactor.sleepFor(std::chrono::milliseconds(20));
                // Keeps the frame alive across the wait.
                stacks[i] = frame[depth - 1] == static_cast<char>(i) ? frame : nullptr;
                finished.fetch_add(1);
            });
        }
    });
    std::thread loop([&] { reactor.run(); });

    // One stack's frame, which need not start on a page.
    const std::size_t oneStack = depth + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t kept = fibers * depth;
    while (std::chrono::steady_clock::now() < deadline) {
        if (finished.load() == fibers) {
            kept = 0;
            for (const char* stack : stacks) {
                kept += residentBytes(stack, depth);
            }
            if (kept <= oneStack) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reactor.stop();
    loop.join();

    // The measure sees the stacks: all of them were in memory while the fibers ran.
    EXPECT_GE(residentAtPeak.load(), fibers * depth * 3 / 4);
    EXPECT_LE(kept, oneStack);
}

// Owners parked for a delay hold no fiber while they wait, and are unparked on fibers of their own
// in the order of their deadlines; one still waiting when the loop ends is destroyed unwoken.
TEST(Reactor, OwnersParkedForADelayWakeInDeadlineOrderWithoutAFiberMeanwhile) {
    Reactor reactor;
    std::vector<int> woken;
    std::vector<int> ended;
    struct Owner final : Parked {
        Owner(Reactor& reactor, std::vector<int>& woken, std::vector<int>& ended, int id)
            : reactor_(reactor), woken_(woken), ended_(ended), id_(id) {}
        ~Owner() override { ended_.push_back(id_); }
        void unpark(std::unique_ptr<Parked>) override {
            woken_.push_back(id_);
            if (id_ == 2) {
                reactor_.stop();
            }
        }
        Reactor& reactor_;
        std::vector<int>& woken_;
        std::vector<int>& ended_;
        int id_;
    };
    std::size_t fibersWhileParked = 0;
    reactor.spawn([&] {
        using std::chrono::milliseconds;
        reactor.parkFor(milliseconds(30), std::make_unique<Owner>(reactor, woken, ended, 2));
        reactor.parkFor(milliseconds(10), std::make_unique<Owner>(reactor, woken, ended, 1));
        reactor.parkFor(std::chrono::hours(1), std::make_unique<Owner>(reactor, woken, ended, 3));
        fibersWhileParked = reactor.fiberCount();
    });
    reactor.run();

    EXPECT_EQ(fibersWhileParked, 1u);  // the spawning fiber alone
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 3}));
}

// Connections waiting for bulk turns (the next piece of a large answer) hold no stack, so however
// many of them there are, a connection woken meanwhile gets its fiber in the next turn instead of
// waiting behind every one of them. On io_uring, where a loop limits its fibers alive at once,
// a burst of large downloads once kept fresh requests waiting for hundreds of milliseconds.
class ReactorOnEngine : public ::testing::TestWithParam<Engine> {};

TEST_P(ReactorOnEngine, AnOwnerWokenBehindManyBulkTurnsRunsInTheNextTurn) {
    if (GetParam() == Engine::ioUring && !Ring::refusal().empty()) {
        GTEST_SKIP() << "this system refuses io_uring: " << Ring::refusal();
    }
    constexpr int bulkOwners = 400;
    Reactor reactor(GetParam());
    std::vector<int> order;  // bulk owners by number, the fresh owner as -1
    struct Owner final : Parked {
        Owner(std::vector<int>& order, int id) : order_(order), id_(id) {}
        void unpark(std::unique_ptr<Parked>) override { order_.push_back(id_); }
        std::vector<int>& order_;
        int id_;
    };
    reactor.spawn([&] {
        for (int i = 0; i < bulkOwners; ++i) {
            reactor.wakeForBulk(std::make_unique<Owner>(order, i));
        }
        reactor.wake(std::make_unique<Owner>(order, -1));
    });
    reactor.spawn([&] {
        while (order.size() < bulkOwners + 1 && reactor.yield()) {
        }
        reactor.stop();
    });
    reactor.run();

    ASSERT_EQ(order.size(), bulkOwners + 1u);
    const auto fresh = std::find(order.begin(), order.end(), -1) - order.begin();
    EXPECT_LE(fresh, static_cast<std::ptrdiff_t>(Reactor::bulkPerTurn));
}

// Fibers that wait for their peer, or for a timer, are as many as clients make them: past the
// fiber limit of a loop on the ring, a connection woken meanwhile still gets its fiber at once.
// Counted as busy, a few clients that never read once kept every new connection of a loop waiting.
TEST_P(ReactorOnEngine, FibersWaitingForTheirPeerNeverKeepAWokenOwnerWaiting) {
    if (GetParam() == Engine::ioUring && !Ring::refusal().empty()) {
        GTEST_SKIP() << "this system refuses io_uring: " << Ring::refusal();
    }
    constexpr std::size_t waiters = 3 * 64;
    Reactor reactor(GetParam());
    std::vector<std::array<support::FileDescriptor, 2>> pairs(waiters);
    for (auto& pair : pairs) {
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        pair[0].reset(ends[0]);
        pair[1].reset(ends[1]);
    }
    std::atomic<bool> woken{false};
    struct Owner final : Parked {
        Owner(Reactor& reactor, std::atomic<bool>& woken) : reactor_(reactor), woken_(woken) {}
        void unpark(std::unique_ptr<Parked>) override {
            woken_ = true;
            reactor_.stop();
        }
        Reactor& reactor_;
        std::atomic<bool>& woken_;
    };
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < waiters; ++i) {
        reactor.spawn([&, i] {
            IoWatch watch;
            watch.fd = pairs[i][0].get();
            watch.readable = false;
            ++waiting;
            if (i % 3 == 0) {
                reactor.waitReadable(watch);  // nothing ever comes
            } else if (i % 3 == 1) {
                reactor.sleepFor(std::chrono::hours(1));
            } else {
                // A peer that reads nothing: the socket's buffer fills, and the writer waits.
                std::vector<char> bytes(64 * 1024, 'x');
                while (::send(watch.fd, bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) {
                }
                reactor.waitWritable(watch);
            }
            reactor.unwatch(watch);
        });
    }
    reactor.spawn([&] {
        while (waiting < waiters && reactor.yield()) {
        }
        reactor.wake(std::make_unique<Owner>(reactor, woken));
    });
    std::thread loop([&] { reactor.run(); });
    // A loop that never wakes the owner would wait forever: stop it after a generous while, so that
    // the test fails instead of hanging.
    for (int i = 0; i < 200 && !woken; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reactor.stop();
    loop.join();
    EXPECT_TRUE(woken);
}

INSTANTIATE_TEST_SUITE_P(Engines,
                         ReactorOnEngine,
                         ::testing::Values(Engine::epoll, Engine::ioUring),
                         [](const ::testing::TestParamInfo<Engine>& engine) {
                             return std::string(engineName(engine.param));
                         });

}  // namespace
}  // namespace depot::event
