#pragma once

// HTTP dates: writing the IMF-fixdate of a second, and reading the three forms a client may send.

#include <cstdint>
#include <optional>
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

// Reads an HTTP date (RFC 9110 5.6.7) in one of its three forms, tried in this order: the
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT", zone GMT or UTC) and the asctime form ("Sun Nov  6 08:49:37 1994", taken as UTC).
// The first form that reads the whole text gives the date, as seconds since the Unix epoch (UTC);
// nothing when no form reads it. Names of days and months are case-sensitive, the weekday is not
// checked against the date, and a two-digit year means 1969-1999 for 69-99 and 2000-2068 for
// 00-68. Pure: no allocation, no exceptions.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text) noexcept;

}  // namespace depot::transport
