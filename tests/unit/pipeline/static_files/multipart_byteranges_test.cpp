/*
 * Checks the framing of a multipart/byteranges answer against bodies spelled out byte for byte. A
 * Range text is parsed into ranges, MultipartByteranges supplies a head for each and a closing
 * line, and streamBody puts the file's bytes between them. The length announced by bodyLength must
 * equal what is then sent, also for ranges too large to build in memory. The boundary generator
 * has a test of its own.
 */
#include "pipeline/static_files/multipart_byteranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace depot::pipeline {
namespace {

// The body as the answer sends it: each head made just before its part's bytes.
std::string streamBody(MultipartByteranges& framing,
                       const ByteRangeSet& ranges,
                       std::string_view file) {
    std::string body;
    std::size_t index = 0;
    for (const ByteRange& range : ranges) {
        // The index matters because the first head starts directly with the dashes, while later
        // ones begin with the line break that ends the part before.
        body += framing.partHead(index++, range);
        body += file.substr(static_cast<std::size_t>(range.start),
                            static_cast<std::size_t>(range.length));
    }
    body += framing.closing();
    return body;
}

TEST(MultipartByteranges, StreamedBodyIsByteExactAndMatchesItsLength) {
    constexpr std::string_view file = "0123456789";
    const struct {
        std::string_view range;
        std::string_view body;
    } cases[] = {
        {"bytes=7-9,0-0",
         "--B\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain\r\n\r\n789"
         "\r\n--B\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain\r\n\r\n0"
         "\r\n--B--\r\n"},
        // Repeats, a suffix, blanks and a piece past the end, which is dropped.
        {"bytes=0-0, 0-0 ,-2,20-30,9-",
         "--B\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain\r\n\r\n0"
         "\r\n--B\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain\r\n\r\n0"
         "\r\n--B\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain\r\n\r\n89"
         "\r\n--B\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain\r\n\r\n9"
         "\r\n--B--\r\n"},
        {"bytes=1-2,3-",
         "--B\r\nContent-Range: bytes 1-2/10\r\nContent-Type: text/plain\r\n\r\n12"
         "\r\n--B\r\nContent-Range: bytes 3-9/10\r\nContent-Type: text/plain\r\n\r\n3456789"
         "\r\n--B--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // With a size of 10, "-2" becomes 8-9 and "9-" becomes 9-9, while "20-30" lies outside and
        // yields no part. Order and repeats are kept as requested.
        const RangeParse parsed = parseByteRanges(c.range, 10);
        MultipartByteranges framing(parsed.ranges, "B", "text/plain", 10);
        const std::string body = streamBody(framing, parsed.ranges, file);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(framing.bodyLength(), static_cast<std::int64_t>(body.size()));
    }
}

TEST(MultipartByteranges, LengthCountsLargeRangesWithoutTheirData) {
    // Larger than 32 bits can count, so a narrowed size, offset or sum would show up as a wrong
    // length or head.
    constexpr std::int64_t size = 5'000'000'000;
    const RangeParse parsed = parseByteRanges("bytes=0-2999999999,4000000000-4000000000", size);
    MultipartByteranges framing(parsed.ranges, std::string(60, 'f'), "application/octet-stream",
                                size);
    const std::int64_t length = framing.bodyLength();
    std::int64_t framingBytes = 0;
    std::string lastHead;
    std::size_t index = 0;
    for (const ByteRange& range : parsed.ranges) {
        lastHead = framing.partHead(index++, range);
        framingBytes += static_cast<std::int64_t>(lastHead.size());
    }
    framingBytes += static_cast<std::int64_t>(framing.closing().size());
    // The ranges hold 3,000,000,000 bytes and 1 byte, so the rest of the length must be exactly
    // the heads and the closing line.
    EXPECT_EQ(length, framingBytes + 3'000'000'001);
    EXPECT_NE(lastHead.find("bytes 4000000000-4000000000/5000000000"), std::string::npos);
}

// Sixty characters stay below the 70 that MIME allows for a boundary. Two calls must differ, so a
// fixed value would fail.
TEST(RandomBoundary, IsSixtyFreshLowerCaseHexDigits) {
    const std::string first = randomBoundary();
    const std::string second = randomBoundary();
    EXPECT_EQ(first.size(), 60U);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace depot::pipeline
