// The UTF-8 decoder of RFC 3629, the code point count and the encoder.

#include "support/utf8.hpp"

namespace depot::support {
namespace {

[[nodiscard]] constexpr bool isContinuation(unsigned char byte) noexcept {
    return (byte & 0xC0U) == 0x80U;
}

}  // namespace

Utf8Unit decodeUtf8(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    const Utf8Unit invalid{lead, 1, false};
    if (lead < 0x80U) {
        return {lead, 1, true};
    }
    // RFC 3629 section 4: the lead byte fixes the length and narrows the range of the second byte,
    // which rules out overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and
    // code points above U+10FFFF (F4 90.., F5..FF).
    std::uint8_t length = 0;
    // The full continuation range, which the leads E0, ED, F0 and F4 narrow below. The second byte
    // is tested against these bounds alone, so they must stay within 80..BF.
    unsigned char secondLow = 0x80U;
    unsigned char secondHigh = 0xBFU;
    char32_t value = 0;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
        value = lead & 0x1FU;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        value = lead & 0x0FU;
        if (lead == 0xE0U) {
            secondLow = 0xA0U;
        } else if (lead == 0xEDU) {
            secondHigh = 0x9FU;
        }
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        value = lead & 0x07U;
        if (lead == 0xF0U) {
            secondLow = 0x90U;
        } else if (lead == 0xF4U) {
            secondHigh = 0x8FU;
        }
    } else {
        return invalid;
    }
    // Must come before any byte after the lead is read. A sequence cut off by the end of the text
    // is invalid, even if more bytes would complete it.
    if (text.size() < length) {
        return invalid;
    }
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < secondLow || second > secondHigh) {
        return invalid;
    }
    // Each later byte adds its low six bits: E2 82 AC starts with 2, becomes 0x82 here and 0x20AC
    // in the loop.
    value = (value << 6U) | (second & 0x3FU);
    for (std::size_t i = 2; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (!isContinuation(next)) {
            return invalid;
        }
        value = (value << 6U) | (next & 0x3FU);
    }
    return {value, length, true};
}

std::size_t countCodePoints(std::string_view text) noexcept {
    std::size_t count = 0;
    while (!text.empty()) {
        // A shortcut for ASCII, which decodeUtf8 would also step over by one byte.
        if (static_cast<unsigned char>(text[0]) < 0x80U) {
            text.remove_prefix(1);
        } else {
            // The length is at least 1 even for an invalid byte, so the loop ends. A lone E2 82
            // counts as two.
            text.remove_prefix(decodeUtf8(text).length);
        }
        ++count;
    }
    return count;
}

// Picks the shortest form that holds the value, so no overlong form is written: 0x20AC becomes E2
// 82 AC. The range is not checked here; a surrogate would come out as three bytes that decodeUtf8
// rejects.
void appendUtf8(std::string& out, char32_t codePoint) {
    const auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (codePoint < 0x80U) {
        byte(codePoint);
    } else if (codePoint < 0x800U) {
        byte(0xC0U | (codePoint >> 6U));
        byte(0x80U | (codePoint & 0x3FU));
    } else if (codePoint < 0x10000U) {
        byte(0xE0U | (codePoint >> 12U));
        byte(0x80U | ((codePoint >> 6U) & 0x3FU));
        byte(0x80U | (codePoint & 0x3FU));
    } else {
        byte(0xF0U | (codePoint >> 18U));
        byte(0x80U | ((codePoint >> 12U) & 0x3FU));
        byte(0x80U | ((codePoint >> 6U) & 0x3FU));
        byte(0x80U | (codePoint & 0x3FU));
    }
}

}  // namespace depot::support
