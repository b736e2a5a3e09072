#pragma once

// Debug-mode console diagnostics: the route listing, start-up warnings and start errors.

#include <cstddef>
#include <string>
#include <string_view>

namespace depot::support {

// The tag that starts every debug diagnostic line.
inline constexpr std::string_view debugTag = "[DEPOT-debug]";

// The general debug printer: outside debug mode it does nothing; otherwise it writes the debug tag,
// one space and `text` (with a line feed appended when it has none) to standard output, in one
// write. Callers format `text` themselves.
void printDiagnostic(std::string_view text);

// `text` left-aligned and padded with spaces to at least `width` characters, never cut.
[[nodiscard]] std::string padRight(std::string_view text, std::size_t width);

}  // namespace depot::support

namespace depot::support {

// The start-up warnings printed while the router is created (debug mode only).
void printStartupWarnings();

// "%-6s %-25s --> %s (%d handlers)" for one registered route (debug mode only).
void printRouteLine(std::string_view method,
                    std::string_view pattern,
                    std::string_view handlerName,
                    std::size_t handlerCount);

// The line for the error that stopped the server, on standard error (debug mode only).
void printStartError(std::string_view errorText);

}  // namespace depot::support
