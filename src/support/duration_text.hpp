#pragma once

// Durations as text, in the form the access log shows ("1.5ms", "2h3m4s").

#include <chrono>
#include <cstdint>
#include <string>

namespace depot::support {

// The longest text appendDurationText produces: "-2562047h47m16.854775808s".
inline constexpr std::size_t maxDurationTextLength = 25;

// Appends the duration text of a signed count of nanoseconds:
//   - 0 is "0s";
//   - below one second, the largest of "ns", "µs" (U+00B5) and "ms" that keeps the value at 1 or
//     more, with up to 0, 3 or 6 decimals: "999ns", "1.5µs", "12.345678ms";
//   - from one second on, hours, minutes and seconds without leading zero units, seconds with up
//     to 9 decimals: "2s", "1.5s", "1m30s", "1h0m0.001s" (hours are never grouped into days);
// trailing zeros of the decimals are dropped, with the point when none remain, and a negative
// value has a leading "-".
void appendDurationText(std::string& out, std::int64_t nanoseconds);

// The duration text of `duration` (see appendDurationText): 5ms, 1s.
[[nodiscard]] std::string durationText(std::chrono::nanoseconds duration);

}  // namespace depot::support
