/*
 * Checks how a CPU count is worked out from the size of the affinity mask and the cgroup CPU
 * quotas. The first tests hand text straight to the parsers: the v2 quota line, the v1 pair of
 * quota and period, and the list of a process's groups. The last one runs usableCpus over the
 * whole path, with a map in place of the file system. In the parsers an empty optional stands both
 * for a stated absence of a limit and for text that cannot be used, so the caller treats the two
 * alike.
 */
#include "support/usable_cpus.hpp"

#include <gtest/gtest.h>

#include <map>

namespace depot::support {
namespace {

TEST(UsableCpus, CpuMaxGivesTheQuotaRoundedUp) {
    struct Case {
        const char* text;
        std::optional<unsigned> cpus;
    };
    // The count is the quota divided by the period, rounded up: 150000 / 100000 is 1.5 and gives
    // 2, and 1 / 100000 still gives 1. A missing or third field, a zero period or a negative quota
    // gives no count. The newline at the end is optional.
    const Case cases[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},
        {"50000 100000\n", 1},  // half a CPU still needs a loop
        {"1 100000\n", 1},
        {"400000 100000", 4},
        {"6400000 100000\n", 64},
        {"250000 50000\n", 5},
        {"", std::nullopt},
        {"100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"100000 100000 7\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpuMaxCpus(c.text), c.cpus);
    }
}

TEST(UsableCpus, CfsQuotaGivesTheQuotaRoundedUp) {
    // In v1 the quota and the period come from separate files, and -1 takes the place of the word
    // max.
    EXPECT_EQ(cfsQuotaCpus("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cfsQuotaCpus("100000\n", "100000\n"), 1U);
    EXPECT_EQ(cfsQuotaCpus("150000\n", "100000\n"), 2U);
    EXPECT_EQ(cfsQuotaCpus("100000\n", "0\n"), std::nullopt);
    EXPECT_EQ(cfsQuotaCpus("", "100000\n"), std::nullopt);
}

TEST(UsableCpus, CgroupV2PathIsTheUnifiedLine) {
    // The unified line has hierarchy number 0 and an empty controller list; the path is the rest
    // of it, without the newline.
    EXPECT_EQ(cgroupV2Path("0::/\n"), "/");
    EXPECT_EQ(cgroupV2Path("0::/kubepods.slice/pod1/cri-abc.scope\n"),
              "/kubepods.slice/pod1/cri-abc.scope");
    // A hybrid host lists the v1 controllers first.
    EXPECT_EQ(cgroupV2Path("12:cpu,cpuacct:/docker/1\n1:name=systemd:/docker/1\n0::/docker/1\n"),
              "/docker/1");
    // A named v1 hierarchy such as name=systemd does not count as the unified one.
    EXPECT_EQ(cgroupV2Path("4:cpu,cpuacct:/docker/1\n1:name=systemd:/docker/1\n"), std::nullopt);
    EXPECT_EQ(cgroupV2Path(""), std::nullopt);

    EXPECT_EQ(cgroupV1CpuPath("4:cpu,cpuacct:/kubepods/pod1/ctr\n0::/\n"), "/kubepods/pod1/ctr");
    // Controller names are compared whole: cpuacct on the first line is not cpu, so the answer is
    // /b and not /a. The cpuset line below is passed over for the same reason.
    EXPECT_EQ(cgroupV1CpuPath("2:cpuacct:/a\n1:cpu:/b\n"), "/b");
    EXPECT_EQ(cgroupV1CpuPath("3:cpuset:/a\n0::/\n"), std::nullopt);
}

// The loops follow the smaller of the affinity mask and the tightest quota on the way from the
// process's group up to the root.
TEST(UsableCpus, TheTightestLimitWins) {
    struct Case {
        const char* name;
        unsigned affinity;
        const char* procSelfCgroup;
        // Full path to file content; a path that is not listed reads as a file that is not there.
        std::map<std::string, std::string> files;
        unsigned expected;
    };
    // With a mask of 64 and a parent quota of 200000 / 100000, the result is min(64, 2) = 2
    // although the process's own group says max. A quota of 8 CPUs does not raise a mask of 2, and
    // an empty mask still gives 1, so the result does not drop to zero.
    const Case cases[] = {
        {"a pod with a limit of 1 on a 64-CPU node, in its own cgroup namespace",
         64,
         "0::/\n",
         {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         1},
        {"no limit", 64, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, 64},
        {"the root group has no cpu.max", 8, "0::/\n", {}, 8},
        {"a quota above the affinity mask",
         2,
         "0::/\n",
         {{"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
         2},
        {"a fractional limit", 64, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 3},
        {"a quota on a parent group",
         64,
         "0::/kubepods.slice/pod1/ctr\n",
         {{"/sys/fs/cgroup/kubepods.slice/pod1/ctr/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/kubepods.slice/pod1/cpu.max", "200000 100000\n"},
          {"/sys/fs/cgroup/kubepods.slice/cpu.max", "max 100000\n"}},
         2},
        {"the process's own group is the tighter",
         64,
         "0::/system.slice/depot.service\n",
         {{"/sys/fs/cgroup/system.slice/depot.service/cpu.max", "100000 100000\n"},
          {"/sys/fs/cgroup/system.slice/cpu.max", "400000 100000\n"}},
         1},
        {"cgroup v1 without a quota",
         64,
         "4:cpu,cpuacct:/docker/1\n",
         {{"/sys/fs/cgroup/cpu/docker/1/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/docker/1/cpu.cfs_period_us", "100000\n"}},
         64},
        {"cgroup v1 on the host",
         64,
         "4:cpu,cpuacct:/kubepods/pod1/ctr\n",
         {{"/sys/fs/cgroup/cpu/kubepods/pod1/ctr/cpu.cfs_quota_us", "200000\n"},
          {"/sys/fs/cgroup/cpu/kubepods/pod1/ctr/cpu.cfs_period_us", "100000\n"}},
         2},
        // The container sees its own group at the mount point, under the host's path.
        {"cgroup v1 in a container",
         64,
         "4:cpu,cpuacct:/kubepods/pod1/ctr\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"a hybrid host: v1 quota, v2 without controllers",
         64,
         "1:cpu:/slice\n0::/slice\n",
         {{"/sys/fs/cgroup/cpu/slice/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/slice/cpu.cfs_period_us", "100000\n"}},
         3},
        {"an unreadable quota", 4, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "garbage"}}, 4},
        {"no CPU in the mask", 0, "0::/\n", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Paths must match the keys exactly, so a wrongly joined path shows up as a missing file
        // and the limit in it is lost.
        const FileReader read = [&](const std::string& path) -> std::optional<std::string> {
            const auto found = c.files.find(path);
            if (found == c.files.end()) {
                return std::nullopt;
            }
            return found->second;
        };
        EXPECT_EQ(usableCpus(c.affinity, c.procSelfCgroup, "/sys/fs/cgroup", read), c.expected);
    }
}

}  // namespace
}  // namespace depot::support
