#include "pipeline/static_files/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depot::pipeline {
namespace {

using Status = RangeParseStatus;

struct RangeCase {
    std::string_view text;
    Status status;
    std::vector<ByteRange> ranges;
};

// The ranges a set yields when walked, checked against the count it gives without a walk.
std::vector<ByteRange> listOf(const ByteRangeSet& set) {
    std::vector<ByteRange> ranges(set.begin(), set.end());
    EXPECT_EQ(set.size(), ranges.size());
    return ranges;
}

// Every case reads against a file of 10 bytes.
const RangeCase tenByteCases[] = {
    {"", Status::ranges, {}},
    {"bytes=", Status::ranges, {}},
    {"bytes=0-4", Status::ranges, {{0, 5}}},
    {"bytes=-3", Status::ranges, {{7, 3}}},
    {"bytes=-20", Status::ranges, {{0, 10}}},
    {"bytes=0-100", Status::ranges, {{0, 10}}},
    {"bytes=5-", Status::ranges, {{5, 5}}},
    {"bytes=9-9", Status::ranges, {{9, 1}}},
    {"bytes=0-9,0-9", Status::ranges, {{0, 10}, {0, 10}}},
    {"bytes=0-0,2-3", Status::ranges, {{0, 1}, {2, 2}}},
    {"bytes=5-6,0-1", Status::ranges, {{5, 2}, {0, 2}}},  // request order, not sorted
    {"bytes=0-4,20-30", Status::ranges, {{0, 5}}},        // the range past the end is dropped
    {"bytes= 1 - 2 ,, ,3-", Status::ranges, {{1, 2}, {3, 7}}},
    {"bytes=+1-+2", Status::ranges, {{1, 2}}},
    {"bytes=-+1", Status::ranges, {{9, 1}}},
    {"bytes=-9223372036854775807", Status::ranges, {{0, 10}}},
    {"bytes=20-30", Status::noOverlap, {}},
    {"bytes=10-", Status::noOverlap, {}},
    {"bytes=20-abc", Status::noOverlap, {}},  // past the end, so the last part is never read
    {"bytes=20-5", Status::noOverlap, {}},
    {"bytes=-0", Status::noOverlap, {}},
    {"bytes=20-30,-0", Status::noOverlap, {}},
    {"bytes=5-3", Status::invalid, {}},
    {"bytes=x", Status::invalid, {}},
    {"Bytes=0-1", Status::invalid, {}},
    {"bytes =0-1", Status::invalid, {}},
    {"items=0-1", Status::invalid, {}},
    {"bytes=0-1,x", Status::invalid, {}},
    {"bytes=20-30,x", Status::invalid, {}},  // an invalid piece outweighs a missed one
    {"bytes=-", Status::invalid, {}},
    {"bytes=--1", Status::invalid, {}},
    {"bytes=1--2", Status::invalid, {}},
    {"bytes=-1x", Status::invalid, {}},
    {"bytes=a-1", Status::invalid, {}},
    {"bytes=+-1-2", Status::invalid, {}},
    {"bytes=1-2-3", Status::invalid, {}},
    {"bytes=9223372036854775808-", Status::invalid, {}},  // beyond 64 bits
    {"bytes=-9223372036854775808", Status::invalid, {}},
    // Numbers near and beyond 2^64 do not wrap around to small positions: 2^64 + 5 is not 5, and
    // no number of leading zeros changes a value.
    {"bytes=18446744073709551621-", Status::invalid, {}},
    {"bytes=18446744073709551616-", Status::invalid, {}},
    {"bytes=0-18446744073709551616", Status::invalid, {}},
    {"bytes=0-18446744073709551621", Status::invalid, {}},
    {"bytes=-18446744073709551621", Status::invalid, {}},
    {"bytes=+18446744073709551621-", Status::invalid, {}},
    {"bytes=0-99999999999999999999999999999999999999", Status::invalid, {}},
    {"bytes=0-9223372036854775807", Status::ranges, {{0, 10}}},
    {"bytes=9223372036854775807-", Status::noOverlap, {}},
    {"bytes=9223372036854775807-9223372036854775807", Status::noOverlap, {}},
    {"bytes=0000000000000000000000000000005-00000000000000000000000000000006",
     Status::ranges,
     {{5, 2}}},
    {"bytes=-00000000000000000000000000000003", Status::ranges, {{7, 3}}},
};

TEST(ParseByteRanges, TenByteFile) {
    for (const RangeCase& c : tenByteCases) {
        SCOPED_TRACE(c.text);
        const RangeParse parsed = parseByteRanges(c.text, 10);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(listOf(parsed.ranges), c.ranges);
    }
}

TEST(ParseByteRanges, NothingOverlapsAnEmptyFile) {
    for (const std::string_view text : {"bytes=0-", "bytes=0-0", "bytes=-5", "bytes=-0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseByteRanges(text, 0).status, Status::noOverlap);
    }
    EXPECT_EQ(parseByteRanges("bytes=x", 0).status, Status::invalid);
}

TEST(ParseByteRanges, LargeFileOffsetsStayExact) {
    constexpr std::int64_t size = 5'000'000'000;
    EXPECT_EQ(listOf(parseByteRanges("bytes=4999999999-", size).ranges),
              (std::vector<ByteRange>{{4'999'999'999, 1}}));
    EXPECT_EQ(listOf(parseByteRanges("bytes=-1000000000", size).ranges),
              (std::vector<ByteRange>{{4'000'000'000, 1'000'000'000}}));
}

TEST(RangesExceedSize, ComparesTheSumWithTheSize) {
    const struct {
        std::string_view text;
        bool exceeds;
    } cases[] = {
        {"bytes=", false},
        {"bytes=0-9", false},
        {"bytes=0-4,5-9", false},
        {"bytes=0-4,4-9", true},
        {"bytes=0-9,0-9", true},
        {"bytes=0-0,0-0,0-0", false},  // repeats that stay within the size are served
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rangesExceedSize(parseByteRanges(c.text, 10).ranges, 10), c.exceeds) << c.text;
    }
    // Lengths near the 64-bit limit must not wrap around.
    const std::int64_t big = INT64_MAX - 1;
    const std::string twice = "bytes=0-,-" + std::to_string(big);
    EXPECT_TRUE(rangesExceedSize(parseByteRanges(twice, big).ranges, big));
}

}  // namespace
}  // namespace depot::pipeline
