#pragma once

// Which code points are printable, after the general categories of Unicode 15.0.

namespace depot::support {

// True when `codePoint` is printable: a Unicode 15.0 letter, mark, number, punctuation mark or
// symbol (general categories L, M, N, P, S), or the ASCII space. Every other space, control,
// format, surrogate, private-use and unassigned code point is not printable.
[[nodiscard]] bool isPrintable(char32_t codePoint) noexcept;

}  // namespace depot::support
