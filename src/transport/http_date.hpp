#pragma once

#include <ctime>
#include <span>
#include <string>

namespace depot::transport {

// Length of an IMF-fixdate such as "Mon, 14 Dec 2026 08:00:00 GMT" (RFC 9110 5.6.7).
inline constexpr std::size_t httpDateLength = 29;

// Writes the IMF-fixdate of `seconds` (since the epoch, UTC) into `out`, which must hold
// httpDateLength bytes. No allocation; the result is not NUL-terminated.
void formatHttpDate(std::time_t seconds, std::span<char, httpDateLength> out) noexcept;
[[nodiscard]] std::string formatHttpDate(std::time_t seconds);

// The current time as an IMF-fixdate, formatted at most once per second per thread.
[[nodiscard]] std::string_view currentHttpDate() noexcept;

}  // namespace depot::transport
