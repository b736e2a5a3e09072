#pragma once

// The transport's own log lines, on standard error.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace depot::transport {

// The parts that one log line may be made of; more are left out.
constexpr std::size_t maxServerLineParts = 8;

// Writes one log line of the transport to standard error: the local date and time
// ("2026/12/14 08:00:00 "), then `message`, then a line feed if it has none; one write. It
// allocates nothing, so that the line of a failure for want of memory can still be written.
void logServerLine(std::string_view message) noexcept;

// The same, for a message made of `parts` (at most maxServerLineParts) one after another.
void logServerLine(std::initializer_list<std::string_view> parts) noexcept;
void logServerLine(std::span<const std::string_view> parts) noexcept;

}  // namespace depot::transport
