// The lower-case lookup over the generated table of mapping runs.

#include "support/unicode_lower_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "support/utf8.hpp"

namespace depot::support {
namespace {

// Every code point from `first` to `last` in steps of `stride` maps to itself plus `delta`.
// Stride-2 runs are the alternating upper/lower pairs of Latin Extended, Greek, Cyrillic and the
// like.
struct LowerCaseRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

constexpr LowerCaseRun lowerCaseRuns[] = {
#include "support/unicode_lower_case_table.inc"
};

}  // namespace

char32_t simpleLowerCase(char32_t codePoint) noexcept {
    // Runs do not reach into one another, so only the last run starting at or before the code
    // point can hold it.
    const auto* const after =
        std::upper_bound(std::begin(lowerCaseRuns), std::end(lowerCaseRuns), codePoint,
                         [](char32_t value, const LowerCaseRun& run) { return value < run.first; });
    if (after == std::begin(lowerCaseRuns)) {
        return codePoint;
    }
    const LowerCaseRun& run = *(after - 1);
    if (codePoint > run.last || (codePoint - run.first) % run.stride != 0) {
        return codePoint;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(codePoint) + run.delta);
}

std::string lowerCaseUnicode(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    while (!text.empty()) {
        const Utf8Unit unit = decodeUtf8(text);
        if (unit.valid) {
            appendUtf8(lowered, simpleLowerCase(unit.codePoint));
        } else {
            lowered.push_back(text.front());
        }
        text.remove_prefix(unit.length);
    }
    return lowered;
}

}  // namespace depot::support
