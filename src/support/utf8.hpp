#pragma once

// UTF-8, one code point at a time: decoding, counting and encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace depot::support {

// One step of UTF-8 decoding (RFC 3629): a code point and the bytes it took, or a single byte that
// is not part of a valid sequence (overlong forms, surrogates, values above U+10FFFF, stray or
// missing continuation bytes).
struct Utf8Unit {
    char32_t codePoint = 0;  // for an invalid byte: the byte's value
    std::uint8_t length = 1;
    bool valid = false;
};

// Decodes the sequence at the start of `text`, which must not be empty. An invalid sequence always
// consumes exactly one byte, so that decoding resumes at the next byte.
[[nodiscard]] Utf8Unit decodeUtf8(std::string_view text) noexcept;

// The number of characters in `text`: each valid UTF-8 sequence counts once, each invalid byte
// once.
[[nodiscard]] std::size_t countCodePoints(std::string_view text) noexcept;

// Appends the UTF-8 form of `codePoint`, which must be a Unicode scalar value (at most U+10FFFF,
// not a surrogate).
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace depot::support
