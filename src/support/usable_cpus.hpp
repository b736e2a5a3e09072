#pragma once

// How many CPUs the process can keep busy: the CPUs it may run on, and the CPU time its control
// group may use.
//
// In a container the affinity mask usually names every CPU of the node, while the control group's
// quota (cgroup v2 `cpu.max`, or v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`, which a CPU limit
// of Kubernetes becomes) allows the time of only a few. Threads beyond the quota only take turns
// on it, each holding memory of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace depot::support {

// The CPUs that a cgroup v2 `cpu.max` text ("QUOTA PERIOD", in microseconds) allows: the quota
// divided by the period, rounded up, at least 1. Nothing for "max" (no quota) and for a text that
// does not parse.
[[nodiscard]] std::optional<unsigned> cpuMaxCpus(std::string_view cpuMax) noexcept;

// The CPUs that a cgroup v1 CFS quota allows, from the texts of `cpu.cfs_quota_us` and
// `cpu.cfs_period_us`: rounded up as for cpuMaxCpus. Nothing for a quota of -1 (none).
[[nodiscard]] std::optional<unsigned> cfsQuotaCpus(std::string_view quota,
                                                   std::string_view period) noexcept;

// The process's cgroup v2 path ("/" or "/kubepods.slice/..."), from the text of
// /proc/self/cgroup: its "0::" line. Nothing when the process is in no v2 hierarchy.
[[nodiscard]] std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

// The process's path in the cgroup v1 hierarchy of the cpu controller, from the text of
// /proc/self/cgroup. Nothing when no such hierarchy is mounted.
[[nodiscard]] std::optional<std::string> cgroupV1CpuPath(std::string_view procSelfCgroup);

// Reads a host file whole; nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs the process can keep busy: `affinityCpus`, lowered to the smallest quota of its cgroup
// and every cgroup above it, as `read` gives the files: the v2 `cpu.max` files under
// `cgroupRoot`, and the v1 CFS quotas under `cgroupRoot`/cpu. In a v1 container the group's
// path names the host's hierarchy while the container sees its own group at the mount point,
// which the walk up reaches last. At least 1.
[[nodiscard]] unsigned usableCpus(unsigned affinityCpus,
                                  std::string_view procSelfCgroup,
                                  std::string_view cgroupRoot,
                                  const FileReader& read);

// usableCpus of this process: its affinity mask, /proc/self/cgroup and /sys/fs/cgroup.
[[nodiscard]] unsigned usableCpuCount();

}  // namespace depot::support
