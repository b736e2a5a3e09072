#pragma once

#include <string_view>

namespace depot::support {

// `text` without leading and trailing ASCII white space (space, tab, CR, LF).
[[nodiscard]] constexpr std::string_view trimAsciiWhitespace(std::string_view text) noexcept {
    constexpr auto isWhite = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isWhite(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isWhite(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace depot::support
