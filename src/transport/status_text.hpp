#pragma once

// Status codes as text: reason phrases and status lines.

#include <string>
#include <string_view>

namespace depot::transport {

// The reason phrase of `status`, or empty text for a status without one.
[[nodiscard]] std::string_view reasonPhrase(int status) noexcept;

// "HTTP/1.1 " (or "HTTP/1.0 " when `http11` is false), the status, a space, its reason phrase and
// CR LF; a status without a reason phrase is written as "%03d status code %d".
void appendStatusLine(std::string& out, bool http11, int status);

}  // namespace depot::transport
