// Reading a file's status and bytes through its descriptor.

#include "pipeline/static_files/file_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "event/operations.hpp"

namespace depot::pipeline {

// Gives access to a file's bytes and status through one owned descriptor. Sequential reads
// continue from the position that seek sets, while readAt passes its own offset. Both kinds of
// read retry when a signal interrupts them; other failures surface as -1, a short count or an
// error code built from errno.
std::int64_t FileHandle::read(std::span<char> into) noexcept {
    while (true) {
        const ssize_t n = ::read(fd_.get(), into.data(), into.size());
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The old descriptor goes out through the event layer's close, not through the member
        // assignment below.
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

// fd_ gives up ownership first, so its own destructor does not close the same descriptor again.
void FileHandle::close() noexcept {
    event::closeFile(fd_.release());
}

std::size_t FileHandle::readAt(std::span<char> into, std::int64_t offset) noexcept {
    std::size_t filled = 0;
    while (filled < into.size()) {
        // For 100 bytes at offset 1000, a first read of 60 leaves 40 to fetch at 1060.
        const ssize_t n = event::readFile(fd_.get(), into.subspan(filled),
                                          static_cast<off_t>(offset) + static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a host error both end the loop, so the caller sees only a short count.
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::error_code FileHandle::seek(std::int64_t offset) noexcept {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return {errno, std::system_category()};
    }
    return {};
}

std::error_code FileHandle::status(FileStatus& out) const {
    event::FileStat info;
    // On failure `out` is left untouched.
    if (event::statFile(fd_.get(), info) != 0) {
        return {errno, std::system_category()};
    }
    std::string_view base = path_;
    // "web/a/" becomes "web/a", then "a" below; the size checks keep a lone "/" whole.
    while (base.size() > 1 && base.back() == '/') {
        base.remove_suffix(1);
    }
    if (const std::size_t slash = base.rfind('/');
        slash != std::string_view::npos && base.size() > 1) {
        base.remove_prefix(slash + 1);
    }
    out.baseName.assign(base);
    out.size = info.size;
    // The host keeps tv_nsec within 0..999,999,999 and tv_sec rounded down, as FileTime does.
    out.modified = FileTime{std::chrono::sys_seconds{std::chrono::seconds{info.modified.tv_sec}},
                            std::chrono::nanoseconds{info.modified.tv_nsec}};
    out.isDirectory = S_ISDIR(info.mode);
    return {};
}

}  // namespace depot::pipeline
