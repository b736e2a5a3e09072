#pragma once

// Quoting text for one-line log output, with escapes for control bytes, invalid UTF-8 and
// unprintable characters.

#include <string>
#include <string_view>

namespace depot::support {

// Appends `text` to `out` between double quotes, escaped so that the result is one line of
// printable characters: '"' and '\' take a backslash; BEL, BS, FF, LF, CR, TAB and VT become
// \a \b \f \n \r \t \v; other bytes below 0x20, 0x7F and every byte that is not part of valid
// UTF-8 become \x and two lower-case hex digits; a valid character that is not printable (see
// isPrintable) becomes \u and four, or above U+FFFF \U and eight, lower-case hex digits; every
// printable character is copied unchanged.
void appendQuoted(std::string& out, std::string_view text);

// `text` quoted as appendQuoted does.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace depot::support
