#pragma once

// The number of descriptors the process may have open: every connection takes one.
//
// Container runtimes and service managers commonly start processes with a soft limit of 1,024 and
// a much higher hard limit, leaving it to the program to raise the soft one. A server that keeps
// 1,024 refuses connections (accept fails with EMFILE) long before memory or the CPU run short.

#include <sys/resource.h>

namespace depot::support {

// The most descriptors asked for even when the hard limit is higher or unlimited: the kernel's
// default ceiling (fs.nr_open), far above what one process serves.
inline constexpr rlim_t descriptorLimitCeiling = 1048576;

// The soft limit to set, given the current `soft` and `hard` limits and the kernel's `ceiling`
// (fs.nr_open, which no limit may exceed): the hard limit, capped at the ceiling and at
// descriptorLimitCeiling; never lower than `soft`.
[[nodiscard]] rlim_t raisedDescriptorLimit(rlim_t soft, rlim_t hard, rlim_t ceiling) noexcept;

// Raises the process's soft limit of open descriptors to raisedDescriptorLimit. Best effort: a
// limit that cannot be read or set is left as it is, and the program starts all the same.
void raiseDescriptorLimit() noexcept;

}  // namespace depot::support
