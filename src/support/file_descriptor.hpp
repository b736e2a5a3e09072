#pragma once

// Owning the host's open descriptors, so that none leaks on any path.

#include <optional>
#include <string>
#include <utility>

namespace depot::support {

// The sole owner of one open descriptor of the host: closes it when destroyed or given another,
// so that every early return and every exception closes it too. Move-only; a moved-from
// descriptor owns nothing.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // The descriptor, still owned; -1 when none is owned.
    [[nodiscard]] int get() const noexcept { return fd_; }
    // True when a descriptor is owned.
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller closes it from then on.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor owned so far, if any, and takes ownership of `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Opens the host file at `path` read-only (close-on-exec); owns nothing when it cannot be opened,
// with errno telling why.
[[nodiscard]] FileDescriptor openForReading(const std::string& path) noexcept;

// The whole content of the host file at `path`; nothing when it cannot be opened or a read fails.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace depot::support
