/*
 * Checks that a Connection whose descriptor the reactor cannot watch throws from its constructor
 * and leaves no descriptor open.
 */
#include "transport/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <system_error>

#include "support/file_descriptor.hpp"
#include "transport/reactor.hpp"

namespace depot::transport {
namespace {

std::ptrdiff_t openDescriptorCount() {
    // Listing the directory opens a descriptor too, so only the difference between two counts
    // means anything.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
}

TEST(Connection, ClosesItsSocketWhenTheReactorCannotWatchIt) {
    Reactor reactor;
    // Taken after the reactor is built, so that its own descriptors are in both counts.
    const std::ptrdiff_t before = openDescriptorCount();
    // epoll refuses a directory, as it refuses every descriptor that cannot be polled.
    support::FileDescriptor unwatchable(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(unwatchable);
    EXPECT_THROW(Connection(reactor, std::move(unwatchable), "127.0.0.1:1"), std::system_error);
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace depot::transport
