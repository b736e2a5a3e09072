// Reading a Range value piece by piece: decimal positions, suffixes, and clamping to the file's
// size.

#include "pipeline/static_files/byte_ranges.hpp"

#include <charconv>

#include "support/text.hpp"

namespace depot::pipeline {
namespace {

using support::trimSpaceTabCrLf;

// A signed decimal integer that fills the whole text; one leading "+" or "-" is allowed.
bool readDecimal(std::string_view text, std::int64_t& value) noexcept {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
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
    const std::string_view first = trimSpaceTabCrLf(piece.substr(0, dash));
    const std::string_view last = trimSpaceTabCrLf(piece.substr(dash + 1));
    if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n = 0;
        if (last.empty() || last.starts_with('-') || !readDecimal(last, n) || n < 0) {
            return PieceKind::invalid;
        }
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
            if (end >= size) {
                end = size - 1;
            }
            range = {start, end - start + 1};
        }
    }
    return range.start >= size ? PieceKind::beyondEnd : PieceKind::range;
}

// Takes the next non-empty piece, trimmed, off the front of the comma-separated `rest`; false when
// none is left. An empty rest holds nothing but an empty piece, so it counts as the end.
bool takePiece(std::string_view& rest, std::string_view& piece) noexcept {
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        piece = trimSpaceTabCrLf(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!piece.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

ByteRangeSet::Iterator::Iterator(std::string_view pieces, std::int64_t size) noexcept
    : rest_(pieces), size_(size), atEnd_(false) {
    ++*this;
}

ByteRangeSet::Iterator& ByteRangeSet::Iterator::operator++() noexcept {
    std::string_view piece;
    while (takePiece(rest_, piece)) {
        // The set was checked whole, so a piece is either a range or one past the end.
        if (readPiece(piece, size_, range_) == PieceKind::range) {
            return *this;
        }
    }
    atEnd_ = true;
    return *this;
}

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
    // Only counted here: the ranges themselves are read again from the text when they are walked,
    // so a set of many thousand pieces costs no memory beyond the request head that holds it.
    bool droppedAny = false;
    std::size_t count = 0;
    std::string_view rest = text;
    std::string_view piece;
    while (takePiece(rest, piece)) {
        ByteRange range;
        switch (readPiece(piece, size, range)) {
            case PieceKind::range:
                ++count;
                break;
            case PieceKind::beyondEnd:
                droppedAny = true;
                break;
            case PieceKind::invalid:
                result.status = RangeParseStatus::invalid;
                return result;
        }
    }
    if (droppedAny && count == 0) {
        result.status = RangeParseStatus::noOverlap;
        return result;
    }
    result.ranges = ByteRangeSet(text, size, count);
    return result;
}

bool rangesExceedSize(const ByteRangeSet& ranges, std::int64_t size) noexcept {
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
