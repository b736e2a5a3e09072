#pragma once

// The ANSI colour sequences that console output uses.

#include <string_view>

namespace depot::support {

// ANSI console colour sequences (ESC, "[", attributes, "m"): foreground 90 dark grey or 97 bright
// white on a background colour for the access log, red alone for failure reports, and the reset
// back to the terminal's defaults.
inline constexpr std::string_view colourGreyOnWhite = "\x1b[90;47m";
inline constexpr std::string_view colourWhiteOnGreen = "\x1b[97;42m";
inline constexpr std::string_view colourGreyOnYellow = "\x1b[90;43m";
inline constexpr std::string_view colourWhiteOnRed = "\x1b[97;41m";
inline constexpr std::string_view colourWhiteOnBlue = "\x1b[97;44m";
inline constexpr std::string_view colourWhiteOnMagenta = "\x1b[97;45m";
inline constexpr std::string_view colourWhiteOnCyan = "\x1b[97;46m";
inline constexpr std::string_view colourRed = "\x1b[31m";
inline constexpr std::string_view colourReset = "\x1b[0m";

}  // namespace depot::support
