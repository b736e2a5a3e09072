// The printable test over the generated table of printable ranges.

#include "support/unicode_printable.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace depot::support {
namespace {

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

constexpr CodePointRange printableRanges[] = {
#include "support/unicode_printable_table.inc"
};

}  // namespace

bool isPrintable(char32_t codePoint) noexcept {
    if (codePoint < 0x80U) {
        return codePoint >= 0x20U && codePoint < 0x7FU;
    }
    // The first range whose end is not below the code point is the only one that can hold it.
    const auto* range =
        std::lower_bound(std::begin(printableRanges), std::end(printableRanges), codePoint,
                         [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return range != std::end(printableRanges) && range->first <= codePoint;
}

}  // namespace depot::support
