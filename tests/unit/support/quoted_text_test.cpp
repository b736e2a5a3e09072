#include "support/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "support/unicode_printable.hpp"
#include "support/utf8.hpp"

namespace depot::support {
namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view text;
    std::string_view quotedText;
};

constexpr Case cases[] = {
    {"", R"("")"},
    {"/", R"("/")"},
    {"/a?b=c", R"("/a?b=c")"},
    {"/a b", R"("/a b")"},
    {R"(/"q"\)", R"("/\"q\"\\")"},
    {"/a\nb", R"("/a\nb")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"},
    // Printable beyond ASCII stays as it is: letters, marks, symbols, U+FFFD itself.
    {"/caf\u00E9", "\"/caf\u00E9\""},
    {"e\u0301", "\"e\u0301\""},
    {"\u20AC\U0001F600\uFFFD", "\"\u20AC\U0001F600\uFFFD\""},
    {"\U0001FAE8", "\"\U0001FAE8\""},  // new in Unicode 15.0
    // Valid but not printable: controls, spaces other than U+0020, format, private use, unassigned.
    {"\u0085", R"("\u0085")"},
    {"\u00A0", R"("\u00a0")"},
    {"\u00AD", R"("\u00ad")"},
    {"\u200B\u2028\u3000", R"("\u200b\u2028\u3000")"},
    {"\uE000", R"("\ue000")"},
    {"\u2FFC", R"("\u2ffc")"},  // assigned only after Unicode 15.0
    {"\U000E0001", R"("\U000e0001")"},
    {"\U0010FFFF", R"("\U0010ffff")"},
    // Bytes outside valid UTF-8, one escape per byte.
    {"/\xFF", R"("/\xff")"},
    {"\x80", R"("\x80")"},
    {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
    {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong
    {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
    {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
    {"\xE2\x82"
     "A",
     R"("\xe2\x82A")"},             // cut short
    {"\xE2\x82", R"("\xe2\x82")"},  // cut by the end
};

TEST(QuotedText, EscapesWhatIsNotPrintable) {
    for (const Case& c : cases) {
        EXPECT_EQ(quoted(c.text), c.quotedText) << c.quotedText;
    }
}

TEST(QuotedText, AppendsAfterExistingText) {
    std::string out = "path ";
    appendQuoted(out, "/a\tb");
    EXPECT_EQ(out, R"(path "/a\tb")");
}

TEST(UnicodePrintable, FollowsTheGeneralCategories) {
    struct Point {
        char32_t codePoint;
        bool printable;
    };
    constexpr Point points[] = {
        {U' ', true},    {U'~', true},    {0x1F, false},     {0x7F, false},
        {0xA0, false},   {0xA1, true},    {0x0378, false},   {0x0CF3, true},
        {0x1680, false}, {0xD800, false}, {0xFFFE, false},   {0x1D7FF, true},
        {0x20000, true}, {0xE0100, true}, {0x10FFFF, false}, {0x110000, false},
    };
    for (const Point& p : points) {
        EXPECT_EQ(isPrintable(p.codePoint), p.printable)
            << std::hex << static_cast<unsigned>(p.codePoint);
    }
}

TEST(Utf8, CountsCharactersNotBytes) {
    EXPECT_EQ(countCodePoints(""), 0U);
    EXPECT_EQ(countCodePoints("123.456\u00B5s"), 9U);
    EXPECT_EQ(countCodePoints("\u20AC\U0001F600"), 2U);
    EXPECT_EQ(countCodePoints("\xFF\x80"
                              "a"),
              3U);  // each invalid byte counts once
    EXPECT_EQ(countCodePoints("\xE2\x82"), 2U);
}

}  // namespace
}  // namespace depot::support
