/*
 * Tests file access confined to a root directory, first as pure path arithmetic and then on a
 * small tree in the temporary directory. hostPath shows how a requested name is joined to the
 * root, and openRooted turns a name into an open handle or an error, which classifyOpenError may
 * change to "not found". The fixture builds a fresh tree for each test and removes it afterwards.
 * The last test follows a descriptor through a move to its closing.
 */
#include "pipeline/static_files/rooted_file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace depot::pipeline {
namespace {

// The name is resolved as if the root were "/", so a ".." at the top is dropped: "/a/../../.."
// ends at "web". The root is tidied separately and keeps its own leading "..", as "../shared"
// shows. An empty root stands for the current directory.
TEST(RootedFileSystem, HostPathNeverClimbsAboveTheRoot) {
    const struct {
        std::string_view root;
        std::string_view name;
        std::string_view hostPath;
    } cases[] = {
        {"./web", "/a/b.html", "web/a/b.html"},
        {"./web", "/a/../b.html", "web/b.html"},
        {"./web", "/../etc/passwd", "web/etc/passwd"},
        {"./web", "../../x", "web/x"},
        {"./web", "/a/../../..", "web"},
        {"./web", "/", "web"},
        {"./web", "", "web"},
        {"./web", "a//b/./c/", "web/a/b/c"},
        {"./web", "/a b.txt", "web/a b.txt"},
        {"", "/x/..", "."},
        {"", "../x", "x"},
        {"../shared", "/../../y", "../shared/y"},
        {"/srv/www/", "/../../..", "/srv/www"},
        {"/", "/../a", "/a"},
        {"/", "/", "/"},
        {".", "/a/", "a"},
        {"web/./", "a", "web/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RootedFileSystem(c.root).hostPath(c.name), c.hostPath) << c.root << " " << c.name;
    }
}

// A directory tree made for one test: root/a.txt (10 bytes) and root/sub/.
class RootedFileSystemOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // holds the real path afterwards.
        std::string pattern = ::testing::TempDir() + "rooted_fs_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The temporary stream closes at the end of this statement, so the ten bytes are on disk
        // before a test opens the file.
        std::ofstream(root_ + "/a.txt") << "0123456789";
        ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    }
    // rmdir removes just empty directories, so the file and the subdirectory go before the root.
    void TearDown() override {
        ::unlink((root_ + "/a.txt").c_str());
        ::rmdir((root_ + "/sub").c_str());
        ::rmdir(root_.c_str());
    }
    std::string root_;
};

TEST_F(RootedFileSystemOnDisk, OpensFilesAndDirectoriesWithTheirStatus) {
    const RootedFileSystem files(root_);
    // The first entry is the access time, left as it is; the second sets the modification time
    // with a part of 250 nanoseconds, to show that fractions survive.
    const timespec times[2] = {{0, UTIME_OMIT}, {784111777, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0), 0);

    OpenResult file = files.openRooted("/sub/../a.txt");
    ASSERT_FALSE(file.error) << file.error.message();
    FileStatus status;
    ASSERT_FALSE(file.handle.status(status));
    EXPECT_EQ(status.baseName, "a.txt");
    EXPECT_EQ(status.size, 10);
    EXPECT_FALSE(status.isDirectory);
    EXPECT_EQ(status.modified.second.time_since_epoch(), std::chrono::seconds{784111777});
    EXPECT_EQ(status.modified.intoSecond, std::chrono::nanoseconds{250});

    std::array<char, 4> bytes{};
    // Four bytes from offset 6 reach exactly to the end of the ten-byte file.
    EXPECT_EQ(file.handle.readAt(bytes, 6), 4U);
    EXPECT_EQ(std::string_view(bytes.data(), 4), "6789");

    OpenResult directory = files.openRooted("/sub/");
    ASSERT_FALSE(directory.error);
    ASSERT_FALSE(directory.handle.status(status));
    EXPECT_TRUE(status.isDirectory);
    EXPECT_EQ(status.baseName, "sub");
}

TEST_F(RootedFileSystemOnDisk, ClassifiesFailedOpens) {
    const RootedFileSystem files(root_);
    // The length of 11 is given because the name contains a zero byte: 6 characters, the zero and
    // 4 more. Passed on as a C string it would end at "/a.txt", a file that exists, so it must be
    // refused instead.
    const struct {
        std::string_view name;
        std::errc error;
    } cases[] = {
        {"/missing.txt", std::errc::no_such_file_or_directory},
        {"/missing/x", std::errc::no_such_file_or_directory},
        {"/a.txt/x", std::errc::no_such_file_or_directory},  // ENOTDIR: a path through a file
        {std::string_view("/a.txt\0.png", 11), std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        const OpenResult opened = files.openRooted(c.name);
        EXPECT_FALSE(opened.handle.isOpen());
        EXPECT_EQ(opened.error, c.error) << c.name << ": " << opened.error.message();
    }
}

TEST_F(RootedFileSystemOnDisk, ARootThatIsAFileDoesNotExist) {
    const RootedFileSystem files(root_ + "/a.txt");
    // The first four names all resolve to the root itself, which as a regular file could be
    // opened; they must still fail, as the root has to be a directory.
    for (const std::string_view name : {"/", "", "/.", "/x/..", "/x"}) {
        const OpenResult opened = files.openRooted(name);
        EXPECT_FALSE(opened.handle.isOpen()) << name;
        EXPECT_EQ(opened.error, std::errc::no_such_file_or_directory) << name;
    }
    EXPECT_FALSE(RootedFileSystem(root_ + "/sub").openRooted("/").error);
}

TEST_F(RootedFileSystemOnDisk, ClassifyKeepsErrorsItCannotExplain) {
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    const std::error_code io = std::make_error_code(std::errc::io_error);
    // A refused permission stays as it is even though the path leads through a regular file. The
    // I/O error on a.txt below does turn into "not found", because a part of that path is a
    // regular file.
    EXPECT_EQ(classifyOpenError(denied, root_ + "/a.txt/x"), denied);
    EXPECT_EQ(classifyOpenError(io, root_ + "/sub/x"), io);   // every part a directory
    EXPECT_EQ(classifyOpenError(io, root_ + "/gone/x"), io);  // a part that cannot be queried
    EXPECT_EQ(classifyOpenError(io, root_ + "/a.txt"), std::errc::no_such_file_or_directory);
}

TEST_F(RootedFileSystemOnDisk, HandleClosesItsDescriptor) {
    int fd = -1;
    {
        OpenResult opened = RootedFileSystem(root_).openRooted("a.txt");
        ASSERT_FALSE(opened.error);
        // After the move the source must count as closed, or two handles would close the same
        // descriptor.
        FileHandle moved = std::move(opened.handle);
        EXPECT_FALSE(opened.handle.isOpen());
        fd = moved.fd();
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    // F_GETFD fails on a closed descriptor. Nothing may open a file between the block and this
    // check, since the system could hand out the same number again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace depot::pipeline
