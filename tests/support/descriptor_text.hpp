#pragma once

// Reading back what a test captured in a descriptor (a memory file standing in for a console).

#include <unistd.h>

#include <array>
#include <string>

namespace depot::testing {

// The whole content of a descriptor that was written from its start.
inline std::string readFromStart(int fd) {
    std::string text;
    std::array<char, 65536> buffer{};
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace depot::testing
