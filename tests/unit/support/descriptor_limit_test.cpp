#include "support/descriptor_limit.hpp"

#include <gtest/gtest.h>

namespace depot::support {
namespace {

TEST(DescriptorLimit, SoftLimitRisesToTheHardOneWithinTheCeilings) {
    struct Case {
        rlim_t soft;
        rlim_t hard;
        rlim_t ceiling;
        rlim_t expected;
    };
    const Case cases[] = {
        {1024, 524288, 1048576, 524288},             // a container runtime's default
        {1024, 1024, 1048576, 1024},                 // nothing to raise to
        {1024, RLIM_INFINITY, 1048576, 1048576},     // unlimited: the kernel's ceiling
        {1024, 1073741816, 1073741816, 1048576},     // a huge ceiling: capped all the same
        {1024, 524288, 65536, 65536},                // the kernel's ceiling is lower
        {2000000, RLIM_INFINITY, 4194304, 2000000},  // never lowered
        {RLIM_INFINITY, RLIM_INFINITY, 1048576, RLIM_INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + " " + std::to_string(c.hard));
        EXPECT_EQ(raisedDescriptorLimit(c.soft, c.hard, c.ceiling), c.expected);
    }
}

}  // namespace
}  // namespace depot::support
