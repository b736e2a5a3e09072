#include "transport/http_date.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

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

struct DateCase {
    std::string_view text;
    std::optional<std::int64_t> seconds;
};

constexpr DateCase dateCases[] = {
    // The three forms of RFC 9110 5.6.7 for one instant.
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Sun Nov  6 08:49:37 1994", 784111777},
    {"Sun Nov 16 08:49:37 1994", 784975777},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
    // The weekday is read but not checked against the date.
    {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
    // Two-digit years: 69-99 are 1969-1999, 00-68 are 2000-2068.
    {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
    {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
    {"Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
    {"Sunday, 06-Nov-94 08:49:37 UTC", 784111777},
    // Not dates.
    {"", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},   // IMF-fixdate is GMT only
    {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},  // the whole text must be read
    {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
    {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},  // November has 30 days
    {"Sun, 29 Feb 2021 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
    {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    {"Sunday, 06-Nov-94 08:49:37 PST", std::nullopt},
    {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850 names the day in full
    {"Sun Nov 6 08:49:37 1994", std::nullopt},      // asctime pads the day with a space
    {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
    {"Sun Nov  6 08:49:37 94", std::nullopt},
    // Every number has a fixed count of digits, so none can grow past its field.
    {"Sun, 06 Nov 19940 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 18446744073709551621 08:49:37 GMT", std::nullopt},
    {"Sun, 006 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 008:49:37 GMT", std::nullopt},
    {"Sun Nov  6 08:49:37 18446744073709551621", std::nullopt},
};

TEST(ParseHttpDate, ReadsEachFormAndRefusesEverythingElse) {
    for (const DateCase& c : dateCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHttpDate(c.text), c.seconds);
    }
}

// A date cut short anywhere is not a date: a form must read the whole text.
TEST(ParseHttpDate, EveryPrefixOfADateIsRefused) {
    for (const DateCase& c : dateCases) {
        if (!c.seconds) {
            continue;
        }
        for (std::size_t cut = 0; cut < c.text.size(); ++cut) {
            EXPECT_EQ(parseHttpDate(c.text.substr(0, cut)), std::nullopt) << c.text.substr(0, cut);
        }
    }
}

}  // namespace
}  // namespace depot::transport
