#pragma once

// HTTP field syntax: tokens, canonical header names, and the words and elements of list values.

#include <string>
#include <string_view>

namespace depot::transport {

// True for the bytes of an HTTP token (RFC 9110 5.6.2): letters, digits and !#$%&'*+-.^_`|~.
[[nodiscard]] bool isTokenChar(unsigned char c) noexcept;
[[nodiscard]] bool isToken(std::string_view text) noexcept;

// The canonical header-name form: the first character and every character right after a "-" in
// upper case, all other letters in lower case (x-real-ip becomes X-Real-Ip). A name holding a
// character outside the token set is returned unchanged.
[[nodiscard]] std::string canonicalHeaderName(std::string_view name);
void canonicalizeHeaderName(std::string& name) noexcept;
// Replaces the contents of `out` with the canonical form of `name`, reusing out's storage. Returns
// whether `name` is a token (else it is copied unchanged).
bool assignCanonicalHeaderName(std::string& out, std::string_view name);

// headerNameMatches for two names of the same length.
[[nodiscard]] bool sameLengthHeaderNamesMatch(std::string_view stored,
                                              std::string_view key) noexcept;

// True when `stored` (a name in canonical form, or a non-token name as received) is the header
// that `key` names once `key` is made canonical.
[[nodiscard]] inline bool headerNameMatches(std::string_view stored,
                                            std::string_view key) noexcept {
    // Inline, so that the test that rejects most stored names costs no call at each lookup. Keys
    // are mostly written in canonical form, and then an exact comparison settles it.
    return stored.size() == key.size() &&
           (stored == key || sameLengthHeaderNamesMatch(stored, key));
}

// True when `value` holds `word` delimited by spaces, commas, tabs or the ends, compared without
// regard to ASCII case.
[[nodiscard]] bool hasWord(std::string_view value, std::string_view word) noexcept;

// True when one of the comma-separated elements of `value`, trimmed of spaces and tabs, equals
// `element` without regard to ASCII case.
[[nodiscard]] bool hasElement(std::string_view value, std::string_view element) noexcept;

// equalsIgnoreCase for two texts of the same length.
[[nodiscard]] bool sameLengthEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// ASCII case-insensitive equality.
[[nodiscard]] inline bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    // Inline, so that texts of different lengths, as most are, cost no call.
    return a.size() == b.size() && sameLengthEqualsIgnoreCase(a, b);
}

}  // namespace depot::transport
