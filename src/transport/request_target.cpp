// Splitting and percent-decoding request targets, and escaping paths in the standard form.

#include "transport/request_target.hpp"

#include <array>

#include "support/text.hpp"

namespace depot::transport {
namespace {

using support::asciiLower;
using support::hexDigitValue;
using support::upperHexDigits;

constexpr bool isAlnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters, digits and -_.~$&+,/:;=@, which a path carries unescaped in its standard encoding.
constexpr std::array<bool, 256> unescapedPathBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = isAlnum(static_cast<char>(c));
    }
    for (const char c : std::string_view("-_.~$&+,/:;=@")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool pathByteStaysUnescaped(char c) noexcept {
    return unescapedPathBytes[static_cast<unsigned char>(c)];
}

// Host bytes below 0x80 that may appear unescaped (RFC 3986 reg-name, IP literals and ports, plus
// the few delimiters that clients send in practice).
bool hostByteAllowed(char c) noexcept {
    return isAlnum(c) ||
           std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Decodes percent-escapes. In a host only non-ASCII bytes (and "%25", for IPv6 zones) may be
// escaped, and only the bytes of hostByteAllowed may stand as they are.
bool unescape(std::string_view text, bool host, std::string& out) {
    if (!host && text.find('%') == std::string_view::npos) {
        out.assign(text);  // the usual path: nothing to decode, nothing to check
        return true;
    }
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
                hexDigitValue(text[i + 2]) < 0) {
                return false;
            }
            if (host && hexDigitValue(text[i + 1]) < 8 && text.substr(i, 3) != "%25") {
                return false;
            }
            out.push_back(
                static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 3;
            continue;
        }
        if (host && static_cast<unsigned char>(c) < 0x80 && !hostByteAllowed(c)) {
            return false;
        }
        out.push_back(c);
        ++i;
    }
    return true;
}

bool validOptionalPort(std::string_view port) noexcept {
    if (port.empty()) {
        return true;
    }
    if (port.front() != ':') {
        return false;
    }
    for (const char c : port.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool parseHost(std::string_view host, std::string& out) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.rfind(']');
        if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) {
            return false;
        }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(host.substr(colon))) {
            return false;
        }
    }
    return unescape(host, true, out);
}

bool validUserinfo(std::string_view userinfo) noexcept {
    for (const char c : userinfo) {
        if (!isAlnum(c) &&
            std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Reads `authority` into the host and `kept`, the authority as received less its userinfo: a
// sender of userinfo passes on credentials that must never be repeated (RFC 9110 4.2.4), so
// nothing built from the target, such as a redirect's Location, can hold them.
bool parseAuthority(std::string_view authority, std::string& kept, std::string& host) {
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (!validUserinfo(authority.substr(0, at))) {
            return false;
        }
        authority.remove_prefix(at + 1);
    }
    kept.assign(authority);
    return parseHost(authority, host);
}

// Splits off a scheme ("letters, then letters, digits, + - .", then ":"). Returns false for a
// target that starts with ":".
bool splitScheme(std::string_view target,
                 std::string_view& scheme,
                 std::string_view& rest) noexcept {
    scheme = {};
    rest = target;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) {
                return true;
            }
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return false;
            }
            scheme = target.substr(0, i);
            rest = target.substr(i + 1);
        }
        return true;
    }
    return true;
}

// True when `raw` is exactly the standard encoding of `path` (compared without building it).
bool isStandardEncoding(std::string_view path, std::string_view raw) noexcept {
    std::size_t at = 0;
    for (const char c : path) {
        if (pathByteStaysUnescaped(c)) {
            if (at >= raw.size() || raw[at] != c) {
                return false;
            }
            ++at;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (at + 3 > raw.size() || raw[at] != '%' || raw[at + 1] != upperHexDigits[byte >> 4] ||
            raw[at + 2] != upperHexDigits[byte & 0xF]) {
            return false;
        }
        at += 3;
    }
    return at == raw.size();
}

}  // namespace

void appendEscapedPath(std::string& out, std::string_view path) {
    for (const char c : path) {
        if (pathByteStaysUnescaped(c)) {
            out.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(upperHexDigits[byte >> 4]);
        out.push_back(upperHexDigits[byte & 0xF]);
    }
}

bool parseRequestTarget(std::string_view target, bool authorityForm, RequestTarget& out) {
    out.scheme.clear();
    out.authority.clear();
    out.host.clear();
    out.path.clear();
    out.rawPath.clear();
    out.rawQuery.clear();
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    if (authorityForm) {
        // CONNECT host:port names only an authority; it has no path.
        return parseAuthority(target, out.authority, out.host);
    }
    std::string_view scheme;
    std::string_view rest;
    if (!splitScheme(target, scheme, rest)) {
        return false;
    }
    for (const char c : scheme) {
        out.scheme.push_back(asciiLower(c));
    }
    if (rest == "*") {
        // Not `= "*"`: GCC 12 warns falsely (-Wrestrict, GCC bug 105329) when it inlines the
        // copy of a one-character literal.
        out.path.assign(1, '*');
        return true;
    }
    if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        rest.remove_suffix(1);
    } else if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        out.rawQuery.assign(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.empty() || rest.front() != '/') {
        // A rootless path after a scheme is opaque: no path. Without a scheme it is no request
        // target.
        return !scheme.empty();
    }
    if (!scheme.empty() && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (!parseAuthority(authority, out.authority, out.host)) {
            return false;
        }
    }
    if (!unescape(rest, false, out.path)) {
        return false;
    }
    if (!isStandardEncoding(out.path, rest)) {
        out.rawPath.assign(rest);
    }
    return true;
}

}  // namespace depot::transport
