#include "pipeline/http_date.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace depot::pipeline {
namespace {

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
}  // namespace depot::pipeline
