#pragma once

// An open file below the static root: its status (type, size, modification time) and its bytes.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "support/file_descriptor.hpp"

namespace depot::pipeline {

// A modification time with nanosecond resolution, as the host stores it: the whole second, rounded
// down (1969-12-31 23:59:59.5 is second -1 and half a second into it), and the nanoseconds into
// that second. They stay apart because one 64-bit count of nanoseconds only reaches from 1677 to
// 2262, while file systems store times from 1901 to 2446 (ext4) and beyond. The epoch itself
// stands for "unknown".
struct FileTime {
    std::chrono::sys_seconds second{};
    std::chrono::nanoseconds intoSecond{};  // 0 to 999,999,999

    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// True for a time that no answer may state or compare: the zero instant, which is the epoch here.
[[nodiscard]] inline bool isUnusableTime(FileTime time) noexcept {
    return time == FileTime{};
}

struct FileStatus {
    std::string baseName;  // last element of the host path that was opened
    std::int64_t size = 0;
    FileTime modified;
    bool isDirectory = false;
};

// An open file or directory of the host, opened read-only; closed when the handle dies, so that
// every early answer still closes it. Its status, reads and close are the event loop's operations
// (event/operations.hpp), so that on io_uring they join the loop's other operations. Move-only.
class FileHandle {
public:
    FileHandle() noexcept = default;
    // Takes ownership of `fd`, opened at the host path `path`.
    FileHandle(support::FileDescriptor fd, std::string path) noexcept
        : fd_(std::move(fd)), path_(std::move(path)) {}
    FileHandle(FileHandle&& other) noexcept = default;
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle() { close(); }

    // Reads up to `into.size()` bytes at the current position. Returns the count (0 at the end)
    // or -1 on a host error.
    [[nodiscard]] std::int64_t read(std::span<char> into) noexcept;
    // Reads from the absolute `offset` until `into` is full, the file ends or the host fails; the
    // position stays. Returns the count read.
    [[nodiscard]] std::size_t readAt(std::span<char> into, std::int64_t offset) noexcept;
    // Moves the position to the absolute `offset`.
    [[nodiscard]] std::error_code seek(std::int64_t offset) noexcept;
    // The status of the open file, read with one fstat (or statx of the descriptor).
    [[nodiscard]] std::error_code status(FileStatus& out) const;
    void close() noexcept;

    [[nodiscard]] bool isOpen() const noexcept { return static_cast<bool>(fd_); }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    support::FileDescriptor fd_;
    std::string path_;
};

}  // namespace depot::pipeline
