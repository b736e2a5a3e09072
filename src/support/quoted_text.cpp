// Escaping text byte by byte where it is not valid UTF-8, and code point by code point where it is.

#include "support/quoted_text.hpp"

#include "support/text.hpp"
#include "support/unicode_printable.hpp"
#include "support/utf8.hpp"

namespace depot::support {
namespace {

// Writes exactly `digits` digits, highest first: 0x85 with four digits starts at shift 12 and
// gives "0085". Bits above the requested digits are dropped.
void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += lowerHexDigits[(value >> static_cast<unsigned>(shift)) & 0xFU];
    }
}

// Bytes from 0x80 up are refused as well, which ends the run in appendQuoted and leaves them to
// the UTF-8 decoding.
[[nodiscard]] constexpr bool needsNoEscape(unsigned char byte) noexcept {
    return byte >= 0x20U && byte < 0x7FU && byte != '"' && byte != '\\';
}

// appendQuoted calls this only for control bytes and 0x7F, having handled the quote and backslash
// itself; 0x1B, for instance, takes the default branch and becomes \x1b.
void appendEscapedByte(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            out += "\\x";
            appendHex(out, byte, 2);
            return;
    }
}

}  // namespace

// Each turn consumes a piece from the front of `text`: a plain run, a single ASCII byte or a
// decoded unit. What `out` already holds is kept.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        // Most paths are plain ASCII: copy each run of bytes that need no escape in one piece.
        std::size_t run = 0;
        while (run < text.size() && needsNoEscape(static_cast<unsigned char>(text[run]))) {
            ++run;
        }
        if (run > 0) {
            out.append(text.substr(0, run));
            text.remove_prefix(run);
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[0]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            text.remove_prefix(1);
            continue;
        }
        if (byte < 0x80U) {
            appendEscapedByte(out, byte);
            text.remove_prefix(1);
            continue;
        }
        // Only bytes from 0x80 up get here, so the decoder always sees a non-empty text that
        // starts outside ASCII.
        const Utf8Unit unit = decodeUtf8(text);
        if (!unit.valid) {
            // Writes the first byte only, while unit.length bytes are removed below; the two agree
            // as long as decodeUtf8 reports a length of 1 for invalid input.
            out += "\\x";
            appendHex(out, byte, 2);
        } else if (isPrintable(unit.codePoint)) {
            out.append(text.substr(0, unit.length));
        } else if (unit.codePoint <= 0xFFFFU) {
            out += "\\u";
            appendHex(out, unit.codePoint, 4);
        } else {
            out += "\\U";
            appendHex(out, unit.codePoint, 8);
        }
        text.remove_prefix(unit.length);
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    appendQuoted(out, text);
    return out;
}

}  // namespace depot::support
