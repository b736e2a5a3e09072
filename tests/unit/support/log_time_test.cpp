/*
 * Checks the two log time formats and the cached stamp, with instants built from local time so
 * that the expected texts hold in whatever time zone the tests run.
 */
#include "support/log_time.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace depot::support {
namespace {

// The instant that shows as the given local date and time in the process's time zone.
std::time_t localInstant(int year, int month, int day, int hour, int minute, int second) {
    // std::tm counts years from 1900 and months from 0.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime find out whether summer time applies. The zero set above would
    // claim standard time and could shift the hour.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TEST(LogTime, BothFormsShowLocalTimeZeroPadded) {
    const std::time_t morning = localInstant(2026, 12, 14, 8, 0, 0);
    EXPECT_EQ(logTimeStamp(morning), "2026/12/14 - 08:00:00");
    EXPECT_EQ(logDateTime(morning), "2026/12/14 08:00:00");

    const std::time_t late = localInstant(2027, 1, 2, 23, 59, 59);
    EXPECT_EQ(logTimeStamp(late), "2027/01/02 - 23:59:59");
    EXPECT_EQ(logDateTime(late), "2027/01/02 23:59:59");
    EXPECT_EQ(logTimeStamp(late).size(), logTimeStampLength);
    EXPECT_EQ(logDateTime(late).size(), logDateTimeLength);
}

// The last call goes back a second, so a cache that refreshed only for later times would fail.
TEST(LogTime, CachedStampFollowsTheSecondAskedFor) {
    const std::time_t first = localInstant(2026, 12, 14, 8, 0, 0);
    EXPECT_EQ(cachedLogTimeStamp(first), "2026/12/14 - 08:00:00");
    EXPECT_EQ(cachedLogTimeStamp(first + 1), "2026/12/14 - 08:00:01");
    EXPECT_EQ(cachedLogTimeStamp(first), "2026/12/14 - 08:00:00");
}

}  // namespace
}  // namespace depot::support
