#include "support/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "support/file_descriptor.hpp"

namespace depot::support {
namespace {

bool parseCount(std::string_view text, unsigned long long& value) noexcept {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

unsigned affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<unsigned> cpuMaxCpus(std::string_view cpuMax) noexcept {
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) {
        cpuMax.remove_suffix(1);
    }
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
    const unsigned long long cpus = std::max(1ULL, quota / period + (quota % period != 0 ? 1 : 0));
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1U << 20));
}

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup) {
    while (!procSelfCgroup.empty()) {
        const std::size_t end = procSelfCgroup.find('\n');
        const std::string_view line = procSelfCgroup.substr(0, end);
        if (line.starts_with("0::/")) {
            return std::string(line.substr(3));
        }
        if (end == std::string_view::npos) {
            break;
        }
        procSelfCgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

unsigned usableCpus(unsigned affinityCpus,
                    std::string_view procSelfCgroup,
                    std::string_view cgroupRoot,
                    const FileReader& read) {
    unsigned cpus = std::max(1U, affinityCpus);
    std::optional<std::string> path = cgroupV2Path(procSelfCgroup);
    if (!path) {
        return cpus;
    }
    // A quota anywhere above the process's own group limits it too (a Kubernetes pod's group
    // holds its containers' groups, a systemd slice its services').
    std::string group = *path;
    while (true) {
        while (group.size() > 1 && group.back() == '/') {
            group.pop_back();
        }
        const std::string file = std::string(cgroupRoot) + (group == "/" ? "" : group) + "/cpu.max";
        if (const std::optional<std::string> text = read(file)) {
            if (const std::optional<unsigned> allowed = cpuMaxCpus(*text)) {
                cpus = std::min(cpus, *allowed);
            }
        }
        if (group == "/") {
            break;
        }
        group.erase(std::max<std::size_t>(group.rfind('/'), 1));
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
