#pragma once

// How many io_uring instances a process holds: one per loop on the io_uring engine, none on epoll.

#include <filesystem>
#include <string>
#include <system_error>

namespace depot::testing {

// The io_uring instances among the descriptors of the process `pid` ("self" for this one).
inline int ringsOf(const std::string& pid) {
    int rings = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
        rings += std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[io_uring]"
                     ? 1
                     : 0;
    }
    return rings;
}

}  // namespace depot::testing
