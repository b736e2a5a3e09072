#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace depot::pipeline {

// One satisfiable range of a file of size N: 0 <= start < N, length >= 1, start + length <= N.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeParseStatus {
    ranges,     // `ranges` holds the satisfiable ranges in request order (possibly none)
    noOverlap,  // every range named lies at or past the end of the file
    invalid,    // the text is not a byte-range set this server reads
};

struct RangeParse {
    RangeParseStatus status = RangeParseStatus::ranges;
    std::vector<ByteRange> ranges;
};

// Reads a "Range" value (RFC 7233 2.1) against a file of `size` bytes. Empty text gives no ranges.
// Otherwise the text must begin with "bytes=" exactly; its comma-separated pieces (trimmed, empty
// ones skipped) are "first-last", "first-" or "-suffix" with decimal numbers (a leading "+"
// allowed, within 64 bits). A last position past the end is lowered to the end, a suffix longer
// than the file to the whole file. Ranges that start at or past the end are dropped; when all
// were dropped the result is noOverlap. One malformed piece makes the whole text invalid. Ranges
// are neither sorted nor merged.
[[nodiscard]] RangeParse parseByteRanges(std::string_view text, std::int64_t size);

// True when the ranges together hold more bytes than the file: such a request is served whole,
// which also turns away overlapping or repeated ranges that add up to more than the file.
[[nodiscard]] bool rangesExceedSize(std::span<const ByteRange> ranges, std::int64_t size) noexcept;

}  // namespace depot::pipeline
