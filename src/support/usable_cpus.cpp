/*
 * Works out how many CPUs to count on by starting from the scheduler's affinity mask and lowering
 * that to the tightest control group quota found. The text of /proc/self/cgroup names the
 * process's group, a walk from that group up to the root reads the quota at each level, and the
 * parsers turn each quota into a whole number of CPUs. A level whose files cannot be read or
 * parsed sets no limit, so the affinity count stands when no quota is found.
 */
#include "support/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "support/file_descriptor.hpp"

namespace depot::support {
namespace {

// The whole text must be digits: an empty text, a sign, a trailing character or an overflowing
// value fails. That is how "max" and "-1" come out as no quota in the callers.
bool parseCount(std::string_view text, unsigned long long& value) noexcept {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// Only the end is trimmed, because the newline that ends a kernel file would make parseCount fail.
std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return text;
}

// `period` must not be zero, which both callers check first.
unsigned cpusOfQuota(unsigned long long quota, unsigned long long period) noexcept {
    // Rounding up by the remainder avoids a sum that could overflow: 150000 over 100000 gives 1 +
    // 1 = 2, and 50000 over 100000 gives 0 + 1 = 1. The lower bound of 1 matters only for a quota
    // of 0.
    const unsigned long long cpus = std::max(1ULL, quota / period + (quota % period != 0 ? 1 : 0));
    // The cap keeps a huge quota from losing its high bits in the narrowing cast.
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1U << 20));
}

// The line of /proc/self/cgroup whose controller list satisfies `matches`; its path.
template <typename Matches>
std::optional<std::string> cgroupPath(std::string_view procSelfCgroup, Matches matches) {
    while (!procSelfCgroup.empty()) {
        const std::size_t end = procSelfCgroup.find('\n');
        const std::string_view line = procSelfCgroup.substr(0, end);
        // Only the first two colons split the line, so the path may hold colons itself:
        // "4:cpu,cpuacct:/a" gives "4", "cpu,cpuacct" and "/a".
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        // The path must start with "/", as the walk in tightestQuota ends only on reaching "/".
        if (second != std::string_view::npos && line.substr(second + 1).starts_with('/') &&
            matches(line.substr(0, first), line.substr(first + 1, second - first - 1))) {
            return std::string(line.substr(second + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        procSelfCgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The smallest count that `quotaAt` gives for the folder of `group` under `root` and those of the
// groups above it: a quota anywhere above the process's own group limits it too (a Kubernetes
// pod's group holds its containers' groups, a systemd slice its services').
template <typename QuotaAt>
std::optional<unsigned> tightestQuota(std::string group, std::string_view root, QuotaAt quotaAt) {
    std::optional<unsigned> tightest;
    while (true) {
        // Without this, "/a/" would be cut to "/a" and the same folder read twice.
        while (group.size() > 1 && group.back() == '/') {
            group.pop_back();
        }
        // The root group adds nothing, so that the file name appended later does not follow a
        // double slash.
        const std::string folder = std::string(root) + (group == "/" ? "" : group);
        if (const std::optional<unsigned> cpus = quotaAt(folder)) {
            tightest = std::min(tightest.value_or(*cpus), *cpus);
        }
        if (group == "/") {
            return tightest;
        }
        // Cuts the last component but keeps the leading slash: "/a/b" becomes "/a", then "/",
        // whose folder is still read before the loop returns.
        group.erase(std::max<std::size_t>(group.rfind('/'), 1));
    }
}

unsigned affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    // The call fails when the kernel's mask does not fit cpu_set_t; hardware_concurrency may
    // return 0 for unknown, hence the minimum.
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<unsigned> cpuMaxCpus(std::string_view cpuMax) noexcept {
    cpuMax = trimmed(cpuMax);
    const std::size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    unsigned long long quota = 0;
    unsigned long long period = 0;
    if (!parseCount(cpuMax.substr(0, space), quota) ||
        !parseCount(cpuMax.substr(space + 1), period) || period == 0) {
        return std::nullopt;
    }
    return cpusOfQuota(quota, period);
}

std::optional<unsigned> cfsQuotaCpus(std::string_view quota, std::string_view period) noexcept {
    unsigned long long quotaMicros = 0;
    unsigned long long periodMicros = 0;
    // Unlike in cpuMaxCpus, where a zero quota gives 1 CPU, zero here means no quota.
    if (!parseCount(trimmed(quota), quotaMicros) || !parseCount(trimmed(period), periodMicros) ||
        quotaMicros == 0 || periodMicros == 0) {
        return std::nullopt;
    }
    return cpusOfQuota(quotaMicros, periodMicros);
}

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup) {
    return cgroupPath(procSelfCgroup, [](std::string_view id, std::string_view controllers) {
        return id == "0" && controllers.empty();
    });
}

std::optional<std::string> cgroupV1CpuPath(std::string_view procSelfCgroup) {
    return cgroupPath(procSelfCgroup, [](std::string_view, std::string_view controllers) {
        while (!controllers.empty()) {
            const std::size_t comma = controllers.find(',');
            // Names are compared whole, so "cpuset" and "cpuacct" do not pass for "cpu".
            if (controllers.substr(0, comma) == "cpu") {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            controllers.remove_prefix(comma + 1);
        }
        return false;
    });
}

unsigned usableCpus(unsigned affinityCpus,
                    std::string_view procSelfCgroup,
                    std::string_view cgroupRoot,
                    const FileReader& read) {
    // Both hierarchies are consulted in turn, and each can only lower this count.
    unsigned cpus = std::max(1U, affinityCpus);
    if (const std::optional<std::string> path = cgroupV2Path(procSelfCgroup)) {
        const auto quota = tightestQuota(*path, cgroupRoot, [&](const std::string& folder) {
            const std::optional<std::string> text = read(folder + "/cpu.max");
            return text ? cpuMaxCpus(*text) : std::nullopt;
        });
        cpus = std::min(cpus, quota.value_or(cpus));
    }
    if (const std::optional<std::string> path = cgroupV1CpuPath(procSelfCgroup)) {
        const std::string root = std::string(cgroupRoot) + "/cpu";
        const auto quota = tightestQuota(*path, root, [&](const std::string& folder) {
            const std::optional<std::string> quotaText = read(folder + "/cpu.cfs_quota_us");
            const std::optional<std::string> periodText = read(folder + "/cpu.cfs_period_us");
            return quotaText && periodText ? cfsQuotaCpus(*quotaText, *periodText) : std::nullopt;
        });
        cpus = std::min(cpus, quota.value_or(cpus));
    }
    return cpus;
}

unsigned usableCpuCount() {
    const unsigned affinity = affinityCpuCount();
    const std::optional<std::string> cgroups = readWholeFile("/proc/self/cgroup");
    if (!cgroups) {
        return affinity;
    }
    return usableCpus(affinity, *cgroups, "/sys/fs/cgroup",
                      [](const std::string& path) { return readWholeFile(path); });
}

}  // namespace depot::support
