#pragma once

// Lexical path cleaning and joining, for routing and the static files.

#include <string>
#include <string_view>

namespace depot::support {

// Lexical path cleaning: repeated "/" collapse into one, "." segments are dropped, each ".."
// removes the segment before it and never climbs above the root (a rooted path) or is kept
// (a relative one), and no trailing "/" remains except for "/" itself. An empty result is ".".
// Purely textual: the file system is never consulted.
[[nodiscard]] std::string cleanPath(std::string_view path);

// Joins `base` and `relative` with one "/" and cleans the result; an empty `relative` gives `base`
// unchanged, and a trailing "/" of `relative` is kept.
[[nodiscard]] std::string joinPaths(std::string_view base, std::string_view relative);

}  // namespace depot::support
