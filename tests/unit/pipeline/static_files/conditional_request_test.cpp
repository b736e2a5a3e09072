/*
 * Pins down how evaluateConditions turns request headers and a file's modification time into a
 * verdict and the range text left to serve. Rows of headers go through headerMap into a HeaderMap,
 * and most of them are judged against one shared time with half a second in it, so that rounding
 * shows. Two further tests move the time itself, to the epoch and to the limits of 64-bit seconds.
 * The last one feeds raw text to scanEntityTag, which splits one entity tag from the front of a
 * list.
 */
#include "pipeline/static_files/conditional_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "transport/header_map.hpp"

namespace depot::pipeline {
namespace {

using Verdict = ConditionVerdict;
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// The file was modified at 08:49:37.5 on 6 Nov 1994; the dates below are its second, one second
// before and one second after.
const FileTime modified{std::chrono::sys_seconds{std::chrono::seconds{784111777}},
                        std::chrono::milliseconds{500}};
constexpr std::string_view sameSecond = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view secondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
// Written in the older RFC 850 form with a two-digit year, so rows that use it also need 94 to be
// read as 1994. The asctime form has a row of its own in the table below.
constexpr std::string_view secondAfter = "Sunday, 06-Nov-94 08:49:38 GMT";

// Fields are added in the order given and a repeated name is added again, which the row with two
// Range fields depends on: it expects the first value, "bytes=0-1".
transport::HeaderMap headerMap(const Headers& fields) {
    transport::HeaderMap map;
    for (const auto& [name, value] : fields) {
        map.add(name, value);
    }
    return map;
}

// An empty rangeText is a demand too: a row that leaves it out expects that no range is handed on,
// as in the row where If-None-Match answers notModified although a Range was sent.
struct ConditionCase {
    Headers headers;
    Verdict verdict;
    std::string_view rangeText = {};
};

// The shared time is 37.5 seconds past the minute, while a header date can say just 37 or 38. With
// If-Modified-Since at 37 the file's time is cut to 37, which is not later, so the verdict is
// notModified; comparing 37.5 with 37 would wrongly give proceed. The same cut lets
// If-Unmodified-Since at 37 pass. A value that does not parse as a date leaves its condition
// without effect.
const ConditionCase conditionCases[] = {
    {{}, Verdict::proceed},
    // If-Match: only "*" matches, as the answers carry no entity tag.
    {{{"If-Match", "*"}}, Verdict::proceed},
    {{{"If-Match", "\"a\""}}, Verdict::preconditionFailed},
    {{{"If-Match", "W/\"a\""}}, Verdict::preconditionFailed},
    {{{"If-Match", "unquoted"}}, Verdict::preconditionFailed},
    {{{"If-Match", " "}}, Verdict::preconditionFailed},
    {{{"If-Match", "\"a\", *"}}, Verdict::proceed},
    {{{"If-Match", ",*"}}, Verdict::proceed},
    {{{"If-Match", "junk, *"}}, Verdict::preconditionFailed},
    // If-Unmodified-Since compares whole seconds, and only without If-Match.
    {{{"If-Unmodified-Since", secondBefore}}, Verdict::preconditionFailed},
    {{{"If-Unmodified-Since", sameSecond}}, Verdict::proceed},
    {{{"If-Unmodified-Since", secondAfter}}, Verdict::proceed},
    {{{"If-Unmodified-Since", "yesterday"}}, Verdict::proceed},
    {{{"If-Match", "*"}, {"If-Unmodified-Since", secondBefore}}, Verdict::proceed},
    // If-None-Match: "*" means not modified; anything else passes and silences If-Modified-Since.
    {{{"If-None-Match", "*"}}, Verdict::notModified},
    {{{"If-None-Match", "\"a\""}}, Verdict::proceed},
    {{{"If-None-Match", "\"a\", W/\"b\", *"}}, Verdict::notModified},
    {{{"If-None-Match", "junk, *"}}, Verdict::proceed},
    {{{"If-None-Match", "\"a\""}, {"If-Modified-Since", sameSecond}}, Verdict::proceed},
    // If-Modified-Since.
    {{{"If-Modified-Since", sameSecond}}, Verdict::notModified},
    {{{"If-Modified-Since", secondAfter}}, Verdict::notModified},
    {{{"If-Modified-Since", secondBefore}}, Verdict::proceed},
    {{{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, Verdict::notModified},
    {{{"If-Modified-Since", "not a date"}}, Verdict::proceed},
    // RFC 9110 13.2.2 order: 412 before 304, and both before any range.
    {{{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, Verdict::preconditionFailed},
    {{{"If-None-Match", "*"}, {"Range", "bytes=0-1"}}, Verdict::notModified},
    // If-Range keeps the range only for the exact second of the modification time.
    {{{"Range", "bytes=0-1"}}, Verdict::proceed, "bytes=0-1"},
    {{{"Range", "bytes=0-1"}, {"If-Range", sameSecond}}, Verdict::proceed, "bytes=0-1"},
    {{{"Range", "bytes=0-1"}, {"If-Range", secondAfter}}, Verdict::proceed, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, Verdict::proceed, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", "W/\"a\""}}, Verdict::proceed, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", "neither"}}, Verdict::proceed, ""},
    {{{"If-Range", sameSecond}}, Verdict::proceed, ""},
    {{{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, Verdict::proceed, "bytes=0-1"},
};

TEST(EvaluateConditions, PreconditionTable) {
    for (const ConditionCase& c : conditionCases) {
        // Rows have no names, so the headers are joined into the trace to show which row failed.
        std::string trace;
        for (const auto& [name, value] : c.headers) {
            trace += std::string(name) + ": " + std::string(value) + "; ";
        }
        SCOPED_TRACE(trace);
        const transport::HeaderMap headers = headerMap(c.headers);
        const ConditionResult result = evaluateConditions(headers, modified);
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.rangeText, c.rangeText);
    }
}

// A time at the epoch is unknown: date conditions about it are ignored, If-Range still compares.
TEST(EvaluateConditions, DatesAreIgnoredForAnUnknownTime) {
    const FileTime epoch{};
    const std::string_view epochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
    for (const std::string_view name : {"If-Modified-Since", "If-Unmodified-Since"}) {
        // If the epoch were compared like a known time, both dates would make If-Modified-Since
        // answer notModified, since neither lies before it. If-Unmodified-Since would pass either
        // way.
        for (const std::string_view date : {epochDate, secondBefore}) {
            const transport::HeaderMap headers = headerMap({{name, date}});
            EXPECT_EQ(evaluateConditions(headers, epoch).verdict, Verdict::proceed) << name << date;
            EXPECT_EQ(ifModifiedSinceOutcome(headers, epoch), ConditionOutcome::absent);
        }
    }
}

// Dates compare with the whole second of the time, rounded down, wherever the time lies: before
// 1970, past 2262 (where a 64-bit count of nanoseconds ends) and past the years a date can name.
TEST(EvaluateConditions, ComparesTheWholeSecondOfAnyTime) {
    // The extreme second counts catch arithmetic that scales seconds to nanoseconds or adds to
    // them, as either would overflow here.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    constexpr std::string_view lastDate = "Fri, 31 Dec 9999 23:59:59 GMT";
    constexpr std::string_view firstDate = "Sat, 01 Jan 0000 00:00:00 GMT";
    // The nanoseconds always count forward from the second, also before 1970: {-1, 999'999'999} is
    // one nanosecond before the epoch. Its whole second is -1, or 23:59:59 on 31 Dec 1969, where
    // rounding toward zero would give 0. The value 253402300800 is one second after lastDate, and
    // -62167219201 is one second before firstDate, so each sits just outside the years a date can
    // name.
    const struct {
        std::int64_t second;
        std::int64_t nanoseconds;
        std::string_view header;
        std::string_view date;
        Verdict verdict;
    } cases[] = {
        {13000048496, 0, "If-Modified-Since", "Tue, 15 Dec 2381 12:34:56 GMT",
         Verdict::notModified},
        {13000048496, 0, "If-Modified-Since", "Tue, 15 Dec 2381 12:34:55 GMT", Verdict::proceed},
        {13000048496, 0, "If-Unmodified-Since", "Tue, 15 Dec 2381 12:34:55 GMT",
         Verdict::preconditionFailed},
        {253402300800, 0, "If-Modified-Since", lastDate, Verdict::proceed},
        {253402300800, 0, "If-Unmodified-Since", lastDate, Verdict::preconditionFailed},
        {most, 999'999'999, "If-Modified-Since", lastDate, Verdict::proceed},
        {-62167219201, 0, "If-Modified-Since", firstDate, Verdict::notModified},
        {least, 0, "If-Unmodified-Since", firstDate, Verdict::proceed},
        {-1, 999'999'999, "If-Modified-Since", "Wed, 31 Dec 1969 23:59:59 GMT",
         Verdict::notModified},
        {-1, 999'999'999, "If-Modified-Since", "Wed, 31 Dec 1969 23:59:58 GMT", Verdict::proceed},
        // One nanosecond after the epoch is a known time.
        {0, 1, "If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT", Verdict::notModified},
    };
    for (const auto& c : cases) {
        const FileTime time{std::chrono::sys_seconds{std::chrono::seconds{c.second}},
                            std::chrono::nanoseconds{c.nanoseconds}};
        const transport::HeaderMap headers = headerMap({{c.header, c.date}});
        EXPECT_EQ(evaluateConditions(headers, time).verdict, c.verdict)
            << c.second << "." << c.nanoseconds << " " << c.header << ": " << c.date;
    }
}

// Blanks before the tag are skipped, but those after it stay in rest: from W/"x" , "y" the scan
// leaves a rest that starts with the space before the comma. The weak prefix must be a capital W,
// and the tag keeps its prefix and quotes. Bytes from 0x80 up may stand inside the quotes, while a
// space or 0x7F may not. When no complete tag is found, both tag and rest are empty, so a caller
// can't resume from rest after a failure.
TEST(ScanEntityTag, TakesOneTagFromTheFront) {
    const struct {
        std::string_view text;
        std::string_view tag;
        std::string_view rest;
    } cases[] = {
        {"\"abc\"", "\"abc\"", ""},
        {" W/\"x\" , \"y\"", "W/\"x\"", " , \"y\""},
        {"\"\"", "\"\"", ""},
        {"\"\x80\xff!\"tail", "\"\x80\xff!\"", "tail"},
        {"\"a b\"", "", ""},  // a space is not an etagc
        {"\"a\x7f\"", "", ""},
        {"\"abc", "", ""},
        {"\"", "", ""},
        {"W/", "", ""},
        {"w/\"a\"", "", ""},
        {"abc", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const EntityTagScan scan = scanEntityTag(c.text);
        EXPECT_EQ(scan.tag, c.tag) << c.text;
        EXPECT_EQ(scan.rest, c.rest) << c.text;
    }
}

}  // namespace
}  // namespace depot::pipeline
