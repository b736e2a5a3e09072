#include "transport/reactor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>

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

}  // namespace
}  // namespace depot::transport
