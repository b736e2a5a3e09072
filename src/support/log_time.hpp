#pragma once

// The local date and time that open log lines and failure reports.

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace depot::support {

// "2026/12/14 - 08:00:00": the time stamp of access-log entries and of the heading of a failure
// report.
inline constexpr std::size_t logTimeStampLength = 21;
// "2026/12/14 08:00:00": the date and time that open the transport's log lines and every failure
// report.
inline constexpr std::size_t logDateTimeLength = 19;

// `seconds` in local time as year/month/day - hour:minute:second, every field zero-padded and the
// hour from 00 to 23, without fraction or zone: "2026/12/14 - 08:00:00". Years 0 to 9999.
[[nodiscard]] std::string logTimeStamp(std::time_t seconds);

// As logTimeStamp, but memoised per thread for the last second asked for; on the hot path one
// local-time conversion per second and thread. The view stays valid until the calling thread's
// next call.
[[nodiscard]] std::string_view cachedLogTimeStamp(std::time_t seconds);

// `seconds` in local time as "2026/12/14 08:00:00".
[[nodiscard]] std::string logDateTime(std::time_t seconds);

// logDateTime written into `out`, without allocating: for the log line of a failure that may be
// the memory running out.
void formatLogDateTime(std::time_t seconds, std::span<char, logDateTimeLength> out) noexcept;

}  // namespace depot::support
