#pragma once

// Unicode lower-casing by the simple (one code point to one code point) mappings of Unicode 15.0.

#include <string>
#include <string_view>

namespace depot::support {

// The simple lower-case mapping of `codePoint`; the code point itself when it has none.
[[nodiscard]] char32_t simpleLowerCase(char32_t codePoint) noexcept;

// `text` with every code point in its simple lower-case form; bytes that are not well-formed UTF-8
// are kept as they are. The length in bytes may change ("\u212A", the Kelvin sign, becomes "k").
[[nodiscard]] std::string lowerCaseUnicode(std::string_view text);

}  // namespace depot::support
