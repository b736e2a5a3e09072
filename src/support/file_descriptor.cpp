// Closing descriptors, and opening and reading files whole.

#include "support/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace depot::support {

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // After close(2) the descriptor is gone whatever it reports (EINTR included on Linux), so
        // it is never retried: a retry could close a descriptor another thread has just opened.
        ::close(fd_);
    }
    fd_ = fd;
}

FileDescriptor openForReading(const std::string& path) noexcept {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const FileDescriptor file = openForReading(path);
    if (!file) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n > 0) {
            content.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return content;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace depot::support
