#pragma once

// Byte ranges: a Range value read against a file's size into the ranges to send.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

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

struct RangeParse;

// The satisfiable ranges of a byte-range set that parseByteRanges has accepted, in request order.
// It is a view of the "Range" text, which must outlive it: each walk reads the ranges from the
// text again, so a set of any length takes no memory of its own. A default set is empty.
class ByteRangeSet {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ByteRange;
        using difference_type = std::ptrdiff_t;
        using pointer = const ByteRange*;
        using reference = const ByteRange&;

        Iterator() noexcept = default;
        reference operator*() const noexcept { return range_; }
        pointer operator->() const noexcept { return &range_; }
        Iterator& operator++() noexcept;
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.atEnd_ == b.atEnd_ && (a.atEnd_ || a.rest_.data() == b.rest_.data());
        }

    private:
        friend class ByteRangeSet;
        Iterator(std::string_view pieces, std::int64_t size) noexcept;

        std::string_view rest_;  // the pieces after the current range
        std::int64_t size_ = 0;
        ByteRange range_;
        bool atEnd_ = true;
    };

    ByteRangeSet() noexcept = default;

    [[nodiscard]] Iterator begin() const noexcept { return {pieces_, size_}; }
    [[nodiscard]] Iterator end() const noexcept { return {}; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    // The first range; the set must not be empty.
    [[nodiscard]] ByteRange front() const noexcept { return *begin(); }

private:
    friend RangeParse parseByteRanges(std::string_view text, std::int64_t size);
    ByteRangeSet(std::string_view pieces, std::int64_t size, std::size_t count) noexcept
        : pieces_(pieces), size_(size), count_(count) {}

    std::string_view pieces_;  // the text after "bytes=", every piece of it valid
    std::int64_t size_ = 0;
    std::size_t count_ = 0;
};

struct RangeParse {
    RangeParseStatus status = RangeParseStatus::ranges;
    ByteRangeSet ranges;
};

// Reads a "Range" value (RFC 9110 14.1.2) against a file of `size` bytes. Empty text gives no
// ranges. Otherwise the text must begin with "bytes=" exactly; its comma-separated pieces (trimmed,
// empty ones skipped) are "first-last", "first-" or "-suffix" with decimal numbers (a leading "+"
// allowed, within 64 bits). A last position past the end is lowered to the end, a suffix longer
// than the file to the whole file. Ranges that start at or past the end are dropped; when all
// were dropped the result is noOverlap. One malformed piece makes the whole text invalid. Ranges
// are neither sorted nor merged. The ranges of the result view `text`.
[[nodiscard]] RangeParse parseByteRanges(std::string_view text, std::int64_t size);

// True when the ranges together hold more bytes than the file: such a request is served whole,
// which also turns away overlapping or repeated ranges that add up to more than the file.
[[nodiscard]] bool rangesExceedSize(const ByteRangeSet& ranges, std::int64_t size) noexcept;

}  // namespace depot::pipeline
