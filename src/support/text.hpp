#pragma once

// Small ASCII text helpers that every layer shares: white-space trims, hexadecimal digits, ASCII
// case and decimal numbers.

#include <array>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace depot::support {

// Appends `value` in decimal digits, with a leading "-" when it is negative.
template <std::integral Number>
void appendDecimal(std::string& out, Number value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

// `text` without the leading and trailing bytes for which `isTrimmed` is true. What is left of a
// text made of such bytes alone is the empty view at its end.
template <typename IsTrimmed>
[[nodiscard]] constexpr std::string_view trimWhere(std::string_view text,
                                                   IsTrimmed isTrimmed) noexcept {
    while (!text.empty() && isTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// True for a space or a tab: HTTP's optional white space (RFC 9110 5.6.3).
[[nodiscard]] constexpr bool isSpaceOrTab(char c) noexcept {
    return c == ' ' || c == '\t';
}

// `text` without leading and trailing spaces and tabs.
[[nodiscard]] constexpr std::string_view trimSpaceTab(std::string_view text) noexcept {
    return trimWhere(text, isSpaceOrTab);
}

// `text` without leading and trailing spaces, tabs, CRs and LFs.
[[nodiscard]] constexpr std::string_view trimSpaceTabCrLf(std::string_view text) noexcept {
    return trimWhere(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// True for the six white-space bytes of ASCII, as C's isspace counts them in the "C" locale:
// space, tab, LF, VT, FF and CR.
[[nodiscard]] constexpr bool isAsciiSpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// `text` without leading and trailing ASCII white space (isAsciiSpace).
[[nodiscard]] constexpr std::string_view trimAsciiSpace(std::string_view text) noexcept {
    return trimWhere(text, isAsciiSpace);
}

// Hexadecimal digits, indexed by their value.
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";

// The value of the hexadecimal digit `c`, in either case; -1 when `c` is not one.
[[nodiscard]] constexpr int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// `c` with an ASCII letter in lower or upper case; every other byte unchanged.
[[nodiscard]] constexpr char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char asciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace depot::support
