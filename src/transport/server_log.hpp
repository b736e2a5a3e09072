#pragma once

// The transport's own log lines, on standard error.

#include <string_view>

namespace depot::transport {

// Writes one log line of the transport to standard error: the local date and time
// ("2026/12/14 08:00:00 "), then `message`, then a line feed if it has none; one write.
void logServerLine(std::string_view message);

}  // namespace depot::transport
