#include "transport/http_date.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace depot::transport {
namespace {

TEST(FormatHttpDate, WritesEverySecondOfAFourDigitYear) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t seconds;
        std::string_view text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        // Before the epoch, down to the earliest time ext4 stores.
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-2147483648, "Fri, 13 Dec 1901 20:45:52 GMT"},
        // Past 2262, up to the latest time ext4 stores.
        {9223372800, "Sat, 12 Apr 2262 00:00:00 GMT"},
        {13000048496, "Tue, 15 Dec 2381 12:34:56 GMT"},
        {15032385535, "Thu, 10 May 2446 22:38:55 GMT"},
        // The ends of the four-digit year, and the seconds beyond them that have no HTTP date.
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219201, ""},
        {253402300800, ""},
        {most, ""},
        {least, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatHttpDate(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
}  // namespace depot::transport
