#include "transport/reactor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "support/file_descriptor.hpp"

namespace depot::transport {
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

}  // namespace
}  // namespace depot::transport
