// Confining names to the root lexically, opening without blocking on a FIFO, and classifying open
// errors.

#include "pipeline/static_files/rooted_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "event/operations.hpp"
#include "support/path_cleaning.hpp"

namespace depot::pipeline {

// Cleaned once here, so that the join below needs no second cleaning.
RootedFileSystem::RootedFileSystem(std::string_view root) : root_(support::cleanPath(root)) {}

std::string RootedFileSystem::hostPath(std::string_view name) const {
    std::string rooted;
    rooted.reserve(name.size() + 1);
    if (!name.starts_with('/')) {
        rooted.push_back('/');  // a rooted name needs no second "/", which cleaning would drop
    }
    rooted.append(name);
    // Cleaned under "/", no ".." is left to climb out of the root however the root is written.
    std::string cleaned = support::cleanPath(rooted);
    // A clean root followed by a clean rooted name is clean itself, but for the "/" and "." that
    // cleaning would drop.
    if (cleaned == "/") {
        return root_;
    }
    if (root_ == "/") {
        return cleaned;
    }
    if (root_ == ".") {
        cleaned.erase(0, 1);
        return cleaned;
    }
    return root_ + cleaned;
}

OpenResult RootedFileSystem::openRooted(std::string_view name) const {
    OpenResult result;
    if (name.find('\0') != std::string_view::npos) {
        // A NUL would cut the host path short and open some other file.
        result.error = std::make_error_code(std::errc::invalid_argument);
        return result;
    }
    std::string path = hostPath(name);
    // O_NONBLOCK keeps a FIFO below the root from stalling the connection's thread at open or
    // read; it changes nothing for regular files and directories.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (path == root_) {
        // The root is a directory or nothing. A file in its place would be served for "/." and
        // redirected from "/" to "..//", which comes back to "/" again; O_DIRECTORY makes it a
        // path through a file, that is "not found", at no extra cost.
        flags |= O_DIRECTORY;
    }
    const int fd = event::openFile(path.c_str(), flags);
    if (fd < 0) {
        result.error = classifyOpenError({errno, std::system_category()}, path);
        return result;
    }
    result.handle = FileHandle(support::FileDescriptor(fd), std::move(path));
    return result;
}

bool meansNotFound(std::error_code error) noexcept {
    return error == std::errc::no_such_file_or_directory;
}

bool meansPermissionDenied(std::error_code error) noexcept {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::error_code classifyOpenError(std::error_code error, std::string_view hostPath) {
    if (meansNotFound(error) || meansPermissionDenied(error)) {
        return error;
    }
    // Walk the leading parts ("web", "web/a", ...) to turn "not a directory" into "not found".
    std::string prefix;
    prefix.reserve(hostPath.size());
    std::size_t at = 0;
    while (at < hostPath.size()) {
        std::size_t end = hostPath.find('/', at);
        if (end == std::string_view::npos) {
            end = hostPath.size();
        }
        if (end > at) {
            prefix.assign(hostPath.substr(0, end));
            struct stat info {};
            if (::stat(prefix.c_str(), &info) != 0) {
                return error;
            }
            if (!S_ISDIR(info.st_mode)) {
                return std::make_error_code(std::errc::no_such_file_or_directory);
            }
        }
        at = end + 1;
    }
    return error;
}

}  // namespace depot::pipeline
