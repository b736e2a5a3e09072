#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace depot::transport {

// Length of an IMF-fixdate such as "Mon, 14 Dec 2026 08:00:00 GMT" (RFC 9110 5.6.7).
inline constexpr std::size_t httpDateLength = 29;

// Writes the IMF-fixdate of `seconds` (since the epoch, UTC; negative before it) into `out`, which
// must hold httpDateLength bytes. Returns false and leaves `out` alone when the second lies outside
// the years 0000 to 9999, which the form's four-digit year cannot hold. No allocation; the result
// is not NUL-terminated.
[[nodiscard]] bool formatHttpDate(std::int64_t seconds,
                                  std::span<char, httpDateLength> out) noexcept;
// The IMF-fixdate of `seconds`, or empty text outside the years 0000 to 9999.
[[nodiscard]] std::string formatHttpDate(std::int64_t seconds);

// The current time as an IMF-fixdate, formatted at most once per second per thread.
[[nodiscard]] std::string_view currentHttpDate() noexcept;

}  // namespace depot::transport
