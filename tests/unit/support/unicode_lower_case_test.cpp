#include "support/unicode_lower_case.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace depot::support {
namespace {

TEST(LowerCaseUnicode, UsesSimpleMappingsAndKeepsMalformedBytes) {
    struct Case {
        std::string_view text;
        std::string_view lowered;
    };
    constexpr Case cases[] = {
        {".HTML", ".html"},
        {"\u00C0\u00DE\u00DF\u00D7", "\u00E0\u00FE\u00DF\u00D7"},  // the multiplication sign stays
        {"\u0100\u0101\u0178", "\u0101\u0101\u00FF"},
        {"\u0130", "i"},       // dotted capital I: the simple mapping, one code point
        {"\u212A", "k"},       // Kelvin sign: three bytes become one
        {"\u023A", "\u2C65"},  // two bytes become three
        {"\u03A3\u0391", "\u03C3\u03B1"},
        {"\u0416\u0401", "\u0436\u0451"},
        {"\u01C5", "\u01C6"},  // title case
        {"\u2160", "\u2170"},  // Roman numeral
        {"\U00010400", "\U00010428"},
        {"\U0001E900", "\U0001E922"},
        {"\xC3", "\xC3"},                  // truncated sequence
        {"A\xC0\x80Z", "a\xC0\x80z"},      // overlong form
        {"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate
        {"\xFF\xC3\x84", "\xFF\xC3\xA4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowerCaseUnicode(c.text), c.lowered) << "text: " << c.text;
    }
}

}  // namespace
}  // namespace depot::support
