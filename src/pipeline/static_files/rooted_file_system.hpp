#pragma once

// Opening files below the static root only, with the host's errors classified for the answer (404,
// 403 or 500).

#include <string>
#include <string_view>
#include <system_error>

#include "pipeline/static_files/file_handle.hpp"

namespace depot::pipeline {

// The outcome of an open: a handle, or the error (classified by classifyOpenError) and no handle.
struct OpenResult {
    FileHandle handle;
    std::error_code error;
};

// The files below one root directory. Names are confined lexically: a name is put under "/" and
// cleaned before it meets the root, so no ".." in it climbs above the root. The host resolves the
// joined path like any other, symbolic links included, from the working directory for a relative
// root. Keeps no state but the root text; any number of threads may open through it at once.
class RootedFileSystem {
public:
    // `root` is the directory text ("./web"); an empty one means ".". It is kept cleaned ("web").
    explicit RootedFileSystem(std::string_view root);

    // The host path that `name` maps to: "/" + name cleaned, joined to the root and cleaned
    // again ("web" and "/a/../b.html" give "web/b.html"). It never names anything above the root.
    [[nodiscard]] std::string hostPath(std::string_view name) const;

    // Opens `name` read-only. A name holding a NUL byte fails with std::errc::invalid_argument
    // (neither "does not exist" nor "permission denied"); a host failure goes through
    // classifyOpenError. A name that maps to the root itself opens only a directory: a root that
    // is anything else does not exist.
    [[nodiscard]] OpenResult openRooted(std::string_view name) const;

    [[nodiscard]] const std::string& root() const noexcept { return root_; }

private:
    std::string root_;
};

// The view the static handler opens through, with directory listings off: it opens exactly as its
// RootedFileSystem does, and the entries of a directory read through it are always none, so no
// listing is ever read from the disk.
class FilesOnlyView {
public:
    explicit FilesOnlyView(RootedFileSystem files) : files_(std::move(files)) {}

    [[nodiscard]] OpenResult open(std::string_view name) const { return files_.openRooted(name); }

private:
    RootedFileSystem files_;
};

// Turns a failed open of `hostPath` into the class the answer depends on. "Does not exist"
// (ENOENT) and "permission denied" (EACCES, EPERM) come back unchanged. Any other error becomes
// ENOENT when some leading part of `hostPath` exists but is not a directory (a path through a
// regular file), and stays as it is when a part cannot be queried or all parts are directories.
[[nodiscard]] std::error_code classifyOpenError(std::error_code error, std::string_view hostPath);

// True for the classes of classifyOpenError.
[[nodiscard]] bool meansNotFound(std::error_code error) noexcept;
[[nodiscard]] bool meansPermissionDenied(std::error_code error) noexcept;

}  // namespace depot::pipeline
