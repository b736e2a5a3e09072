/*
 * Checks the text of a nanosecond count against a table that covers each unit, the points where
 * one unit gives way to the next, and both ends of the 64-bit range. The returning and the
 * appending form are both tested.
 */
#include "support/duration_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace depot::support {
namespace {

struct Case {
    std::int64_t nanoseconds;
    std::string_view text;
};

constexpr std::int64_t us = 1'000;
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000'000'000;

// Below a minute one unit carries a fraction without trailing zeros. From a minute on, the smaller
// units stay even when zero: 3'600 s + 1 ms is "1h0m0.001s". The minimum's magnitude is one more
// than the maximum, so it cannot be negated within 64 bits.
constexpr Case cases[] = {
    {0, "0s"},
    {1, "1ns"},
    {999, "999ns"},
    {us, "1\u00B5s"},
    {1'500, "1.5\u00B5s"},
    {85'200, "85.2\u00B5s"},
    {123'456, "123.456\u00B5s"},
    {999'999, "999.999\u00B5s"},
    {ms, "1ms"},
    {5 * ms, "5ms"},
    {640 * ms, "640ms"},
    {12'345'678, "12.345678ms"},
    {999'999'999, "999.999999ms"},
    {s, "1s"},
    {s + 1, "1.000000001s"},
    {1'500 * ms, "1.5s"},
    {59'999'900 * us, "59.9999s"},
    {60 * s, "1m0s"},
    {90 * s, "1m30s"},
    {61'700 * ms, "1m1.7s"},
    {3'723 * s, "1h2m3s"},
    {3'600 * s + ms, "1h0m0.001s"},
    {100 * 3'600 * s, "100h0m0s"},  // never grouped into days
    {-1'500, "-1.5\u00B5s"},
    {-61 * s, "-1m1s"},
    {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
    {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
};

TEST(DurationText, FormsEveryRange) {
    for (const Case& c : cases) {
        EXPECT_EQ(durationText(std::chrono::nanoseconds(c.nanoseconds)), c.text) << c.nanoseconds;
    }
}

// The length is in bytes, and the minimum needs a sign and all nine decimals.
TEST(DurationText, MicroSignIsU00B5AndFitsTheDeclaredMaximum) {
    EXPECT_EQ(durationText(std::chrono::microseconds(2)), "2\xC2\xB5s");
    EXPECT_EQ(durationText(std::chrono::nanoseconds::min()).size(), maxDurationTextLength);
}

TEST(DurationText, AppendsAfterExistingText) {
    std::string out = "retrying in ";
    appendDurationText(out, 20 * ms);
    EXPECT_EQ(out, "retrying in 20ms");
}

}  // namespace
}  // namespace depot::support
