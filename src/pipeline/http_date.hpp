#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace depot::pipeline {

// Reads an HTTP date (RFC 9110 5.6.7) in one of its three forms, tried in this order: the
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT", zone GMT or UTC) and the asctime form ("Sun Nov  6 08:49:37 1994", taken as UTC).
// The first form that reads the whole text gives the date, as seconds since the Unix epoch (UTC);
// nothing when no form reads it. Names of days and months are case-sensitive, the weekday is not
// checked against the date, and a two-digit year means 1969-1999 for 69-99 and 2000-2068 for
// 00-68. Pure: no allocation, no exceptions.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text) noexcept;

}  // namespace depot::pipeline
