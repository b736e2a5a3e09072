#include "pipeline/multipart_byteranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depot::pipeline {
namespace {

TEST(MultipartByteranges, FramesThePartsInRequestOrder) {
    const std::vector<ByteRange> ranges = {{7, 3}, {0, 1}};
    const MultipartByteranges framing(ranges, "BOUNDARY", "text/plain; charset=utf-8", 10);
    const std::string file = "0123456789";

    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        body += framing.partHead(i);
        body += file.substr(static_cast<std::size_t>(ranges[i].start),
                            static_cast<std::size_t>(ranges[i].length));
    }
    body += framing.closing();

    EXPECT_EQ(body,
              "--BOUNDARY\r\n"
              "Content-Range: bytes 7-9/10\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "789"
              "\r\n--BOUNDARY\r\n"
              "Content-Range: bytes 0-0/10\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "0"
              "\r\n--BOUNDARY--\r\n");
    EXPECT_EQ(framing.bodyLength(), static_cast<std::int64_t>(body.size()));
}

TEST(MultipartByteranges, LengthCountsLargeRangesWithoutTheirData) {
    const std::vector<ByteRange> ranges = {{0, 3'000'000'000}, {4'000'000'000, 1}};
    const std::string boundary(60, 'f');
    const MultipartByteranges framing(ranges, boundary, "application/octet-stream", 5'000'000'000);
    const std::int64_t framingBytes = static_cast<std::int64_t>(
        framing.partHead(0).size() + framing.partHead(1).size() + framing.closing().size());
    EXPECT_EQ(framing.bodyLength(), framingBytes + 3'000'000'001);
    EXPECT_NE(framing.partHead(1).find("bytes 4000000000-4000000000/5000000000"),
              std::string_view::npos);
}

TEST(RandomBoundary, IsSixtyFreshLowerCaseHexDigits) {
    const std::string first = randomBoundary();
    const std::string second = randomBoundary();
    EXPECT_EQ(first.size(), 60U);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace depot::pipeline
