/*
 * Turns the text of a byte-range request into start and length pairs that fit a file of known
 * size. parseByteRanges cuts the text at commas and hands each trimmed piece to readPiece, whose
 * answer decides whether a range is stored, a drop is remembered or the whole set is given up.
 * rangesExceedSize works on the finished list and relies on lengths already clamped to the same
 * size.
 */
#include "pipeline/byte_ranges.hpp"

#include <charconv>

#include "support/text.hpp"

namespace depot::pipeline {
namespace {

using support::trimAsciiWhitespace;

// A signed decimal integer that fills the whole text; one leading "+" or "-" is allowed.
bool readDecimal(std::string_view text, std::int64_t& value) noexcept {
    // from_chars takes a minus sign but no plus, so the plus is removed here; without the second
    // test "+-5" would read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
    // from_chars stops quietly at the first non-digit, so "12x" is caught only by comparing `stop`
    // with `end`.
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

enum class PieceKind { range, beyondEnd, invalid };

// Reads one trimmed, non-empty piece of the set into `range`.
PieceKind readPiece(std::string_view piece, std::int64_t size, ByteRange& range) noexcept {
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
        return PieceKind::invalid;
    }
    const std::string_view first = trimAsciiWhitespace(piece.substr(0, dash));
    const std::string_view last = trimAsciiWhitespace(piece.substr(dash + 1));
    if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n = 0;
        if (last.empty() || last.starts_with('-') || !readDecimal(last, n) || n < 0) {
            return PieceKind::invalid;
        }
        // Keeps the start from going negative: "-25" on 10 bytes gives start 0, length 10.
        if (n > size) {
            n = size;
        }
        range = {size - n, n};
    } else {
        std::int64_t start = 0;
        if (!readDecimal(first, start) || start < 0) {
            return PieceKind::invalid;
        }
        if (start >= size) {
            // The last position of a range past the end is never read.
            return PieceKind::beyondEnd;
        }
        if (last.empty()) {
            range = {start, size - start};
        } else {
            std::int64_t end = 0;
            if (!readDecimal(last, end) || end < start) {
                return PieceKind::invalid;
            }
            // With 100 bytes, "90-200" becomes start 90, length 10. Lowering `end` first also
            // keeps the + 1 below from overflowing.
            if (end >= size) {
                end = size - 1;
            }
            range = {start, end - start + 1};
        }
    }
    // Only a suffix can still fail here: "-0", or any suffix of an empty file, yields a start
    // equal to the size.
    return range.start >= size ? PieceKind::beyondEnd : PieceKind::range;
}

}  // namespace

RangeParse parseByteRanges(std::string_view text, std::int64_t size) {
    RangeParse result;
    if (text.empty()) {
        return result;
    }
    constexpr std::string_view unit = "bytes=";
    if (!text.starts_with(unit)) {
        result.status = RangeParseStatus::invalid;
        return result;
    }
    text.remove_prefix(unit.size());
    bool droppedAny = false;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = trimAsciiWhitespace(text.substr(0, comma));
        if (!piece.empty()) {
            ByteRange range;
            switch (readPiece(piece, size, range)) {
                case PieceKind::range:
                    result.ranges.push_back(range);
                    break;
                case PieceKind::beyondEnd:
                    droppedAny = true;
                    break;
                case PieceKind::invalid:
                    // An invalid result never carries the ranges read before the bad piece.
                    result.ranges.clear();
                    result.status = RangeParseStatus::invalid;
                    return result;
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // A set of nothing but empty pieces, such as "bytes=,", drops nothing and so keeps the status
    // `ranges` with an empty list.
    if (droppedAny && result.ranges.empty()) {
        result.status = RangeParseStatus::noOverlap;
    }
    return result;
}

bool rangesExceedSize(std::span<const ByteRange> ranges, std::int64_t size) noexcept {
    // Each length is at most `size`, and `total` stays at most `size`, so nothing overflows.
    std::int64_t total = 0;
    for (const ByteRange& range : ranges) {
        if (range.length > size - total) {
            return true;
        }
        total += range.length;
    }
    return false;
}

}  // namespace depot::pipeline
