// The token table, header-name canonicalisation and the searches of list values.

#include "transport/field_syntax.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"

namespace depot::transport {
namespace {

using support::asciiLower;
using support::asciiUpper;
using support::trimSpaceTab;

constexpr std::array<bool, 256> tokenTable = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
        table[static_cast<std::size_t>(c - 'a' + 'A')] = true;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

// Each byte in its canonical case: [true] at the start of a name and after "-" (upper case),
// [false] elsewhere (lower case); 0 for a byte outside the token set.
constexpr auto canonicalByte = [] {
    std::array<std::array<char, 256>, 2> table{};
    for (std::size_t c = 0; c < 256; ++c) {
        if (tokenTable[c]) {
            table[0][c] = asciiLower(static_cast<char>(c));
            table[1][c] = asciiUpper(static_cast<char>(c));
        }
    }
    return table;
}();

// Writes the canonical form of `name` to `out`: upper case at the start and after each "-", lower
// case elsewhere. False for a name that is not a token, with `out` then partly written.
bool writeCanonicalToken(std::string_view name, char* out) noexcept {
    bool atStart = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = canonicalByte[atStart ? 1 : 0][static_cast<unsigned char>(name[i])];
        if (c == 0) {
            return false;
        }
        out[i] = c;
        atStart = c == '-';
    }
    return !name.empty();
}

}  // namespace

bool isTokenChar(unsigned char c) noexcept {
    return tokenTable[c];
}

bool isToken(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!isTokenChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void canonicalizeHeaderName(std::string& name) noexcept {
    // Tested first: a rewrite in place cannot be undone when a later byte is not a token byte.
    if (isToken(name)) {
        (void)writeCanonicalToken(name, name.data());
    }
}

bool assignCanonicalHeaderName(std::string& out, std::string_view name) {
    out.resize(name.size());
    if (writeCanonicalToken(name, out.data())) {
        return true;
    }
    std::copy(name.begin(), name.end(), out.begin());  // a non-token name stays as received
    return false;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string result(name);
    canonicalizeHeaderName(result);
    return result;
}

bool sameLengthEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool sameLengthHeaderNamesMatch(std::string_view stored, std::string_view key) noexcept {
    // A token key is compared as its canonical form, which for token names is a case-insensitive
    // comparison; a non-token key stays as given and must match exactly. Keys are mostly written
    // in canonical form already, so the test for a token waits until a case difference shows.
    bool caseDiffers = false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (stored[i] == key[i]) {
            continue;
        }
        if (asciiLower(stored[i]) != asciiLower(key[i])) {
            return false;
        }
        caseDiffers = true;
    }
    return !caseDiffers || isToken(key);
}

bool hasWord(std::string_view value, std::string_view word) noexcept {
    if (word.empty()) {
        return false;
    }
    const auto isDelimiter = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    for (std::size_t start = 0; start + word.size() <= value.size(); ++start) {
        // Only where a word can begin: the comparison is the dearer test.
        if (start != 0 && !isDelimiter(value[start - 1])) {
            continue;
        }
        const std::size_t end = start + word.size();
        const bool rightOk = end == value.size() || isDelimiter(value[end]);
        if (rightOk && equalsIgnoreCase(value.substr(start, word.size()), word)) {
            return true;
        }
    }
    return false;
}

bool hasElement(std::string_view value, std::string_view element) noexcept {
    while (true) {
        const std::size_t comma = value.find(',');
        if (equalsIgnoreCase(trimSpaceTab(value.substr(0, comma)), element)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

}  // namespace depot::transport
