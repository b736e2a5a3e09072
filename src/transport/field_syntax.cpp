// The token table, header-name canonicalisation and the searches of list values.

#include "transport/field_syntax.hpp"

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
    // Most names arrive canonical already: find the first byte that would change, and only then
    // check the rest for non-token bytes (a name holding one is kept as received) and rewrite.
    bool upperNext = true;
    std::size_t first = name.size();
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!isTokenChar(static_cast<unsigned char>(c))) {
            return;
        }
        if ((upperNext ? asciiUpper(c) : asciiLower(c)) != c) {
            first = i;
            break;
        }
        upperNext = c == '-';
    }
    if (first == name.size()) {
        return;
    }
    for (std::size_t i = first; i < name.size(); ++i) {
        if (!isTokenChar(static_cast<unsigned char>(name[i]))) {
            return;
        }
    }
    for (std::size_t i = first; i < name.size(); ++i) {
        const char c = name[i];
        name[i] = upperNext ? asciiUpper(c) : asciiLower(c);
        upperNext = c == '-';
    }
}

std::string canonicalHeaderName(std::string_view name) {
    std::string result(name);
    canonicalizeHeaderName(result);
    return result;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool headerNameMatches(std::string_view stored, std::string_view key) noexcept {
    if (stored.size() != key.size()) {
        return false;
    }
    // A token key is compared as its canonical form, which for token names is a case-insensitive
    // comparison; a non-token key stays as given and must match exactly.
    for (const char c : key) {
        if (!isTokenChar(static_cast<unsigned char>(c))) {
            return stored == key;
        }
    }
    return equalsIgnoreCase(stored, key);
}

bool hasWord(std::string_view value, std::string_view word) noexcept {
    if (word.empty()) {
        return false;
    }
    const auto isDelimiter = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    for (std::size_t start = 0; start + word.size() <= value.size(); ++start) {
        if (!equalsIgnoreCase(value.substr(start, word.size()), word)) {
            continue;
        }
        const std::size_t end = start + word.size();
        const bool leftOk = start == 0 || isDelimiter(value[start - 1]);
        const bool rightOk = end == value.size() || isDelimiter(value[end]);
        if (leftOk && rightOk) {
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
