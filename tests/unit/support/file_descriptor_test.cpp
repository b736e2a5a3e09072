/*
 * Checks that a descriptor has one owner at a time and is closed when that owner resets, takes
 * another or goes, but not after a release. The tests follow the raw numbers of real pipes and ask
 * the kernel whether they are still open. The last test covers the file reading helpers.
 */
#include "support/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

namespace depot::support {
namespace {

// A copy would leave two owners closing the same number.
static_assert(!std::is_copy_constructible_v<FileDescriptor>);
static_assert(!std::is_convertible_v<FileDescriptor, bool>, "validity is tested explicitly");

// F_GETFD changes nothing and fails for a closed number. It tells that the number is in use, not
// by which file.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

struct Pipe {
    Pipe() {
        std::array<int, 2> ends{};
        EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
        readEnd = FileDescriptor(ends[0]);
        writeEnd = FileDescriptor(ends[1]);
    }
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

TEST(FileDescriptor, IsClosedOnceWhateverOwnersItPassesThrough) {
    Pipe pipe;
    const int number = pipe.readEnd.get();
    int reused = -1;
    {
        FileDescriptor moved(std::move(pipe.readEnd));
        FileDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(pipe.readEnd);
        EXPECT_FALSE(moved);
        EXPECT_EQ(assigned.get(), number);
        assigned.reset();
        EXPECT_FALSE(isOpen(number));
        // The freed number is the lowest free one, so the next descriptor gets it; none of the
        // owners above may close it again when they go.
        reused = ::dup(pipe.writeEnd.get());
        ASSERT_EQ(reused, number);
    }
    // The three owners are gone by now. Had one of them kept the number, its destructor would have
    // closed the duplicate.
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
}

TEST(FileDescriptor, TakingAnotherDescriptorClosesTheOneOwned) {
    Pipe first;
    Pipe second;
    const int firstRead = first.readEnd.get();
    const int secondRead = second.readEnd.get();
    first.readEnd = std::move(second.readEnd);
    EXPECT_FALSE(isOpen(firstRead));
    EXPECT_EQ(first.readEnd.get(), secondRead);

    const int secondWrite = second.writeEnd.get();
    // Release gives the number up without closing it, so that reset makes first its only owner.
    // Passing get() instead would have both pipes close it.
    first.writeEnd.reset(second.writeEnd.release());
    EXPECT_FALSE(second.writeEnd);
    EXPECT_EQ(first.writeEnd.get(), secondWrite);
    EXPECT_TRUE(isOpen(secondWrite));
}

// After a release the caller has to close the number, and the former owner reads as -1.
TEST(FileDescriptor, ReleasedDescriptorOutlivesItsFormerOwner) {
    int released = -1;
    {
        Pipe pipe;
        released = pipe.readEnd.release();
        EXPECT_FALSE(pipe.readEnd);
        EXPECT_EQ(pipe.readEnd.get(), -1);
    }
    EXPECT_TRUE(isOpen(released));
    ::close(released);
}

TEST(FileDescriptor, ReadWholeFileReadsPastItsBufferAndReportsAMissingFile) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("depot-whole-file-" + std::to_string(::getpid()));
    // The digits repeat every 100 bytes, so a piece read into the wrong place shows unless it is
    // off by a multiple of 100.
    std::string content(40000, 'x');
    for (std::size_t i = 0; i < content.size(); i += 10) {
        content[i] = static_cast<char>('0' + (i / 10) % 10);
    }
    // The temporary stream closes at the end of this statement, which puts the content in the file
    // before it is read.
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(readWholeFile(path.string()), content);
    std::filesystem::remove(path);
    // A missing file gives no value, which differs from the empty string.
    EXPECT_EQ(readWholeFile(path.string()), std::nullopt);
    EXPECT_FALSE(openForReading(path.string()));
}

}  // namespace
}  // namespace depot::support
