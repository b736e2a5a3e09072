#include "support/descriptor_limit.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "support/file_descriptor.hpp"

namespace depot::support {
namespace {

// The kernel's ceiling for RLIMIT_NOFILE; the usual default where it cannot be read.
rlim_t kernelDescriptorCeiling() {
    const std::optional<std::string> text = readWholeFile("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (text &&
        std::from_chars(text->data(), text->data() + text->size(), value).ec == std::errc{} &&
        value > 0) {
        return static_cast<rlim_t>(value);
    }
    return descriptorLimitCeiling;
}

}  // namespace

rlim_t raisedDescriptorLimit(rlim_t soft, rlim_t hard, rlim_t ceiling) noexcept {
    // RLIM_INFINITY is the largest rlim_t, so the caps take care of it too.
    const rlim_t target = std::min({hard, ceiling, descriptorLimitCeiling});
    return std::max(soft, target);
}

void raiseDescriptorLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t ceiling = descriptorLimitCeiling;
    try {
        ceiling = kernelDescriptorCeiling();
    } catch (...) {
        // No memory to read the ceiling with this early: the default one serves.
    }
    const rlim_t soft = raisedDescriptorLimit(limit.rlim_cur, limit.rlim_max, ceiling);
    if (soft != limit.rlim_cur) {
        limit.rlim_cur = soft;
        // A refusal leaves the limit as it was; the server runs with fewer connections.
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace depot::support
