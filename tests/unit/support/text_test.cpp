/*
 * Checks the reading of hex digits and the three trims, which differ only in the characters they
 * remove.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace depot::support {
namespace {

TEST(HexDigitValue, ReadsBothCasesAndRefusesTheNeighbours) {
    for (int value = 0; value < 16; ++value) {
        EXPECT_EQ(hexDigitValue(lowerHexDigits[value]), value);
        EXPECT_EQ(hexDigitValue(upperHexDigits[value]), value);
    }
    // The first six characters border the ranges of digits and letters. The explicit length keeps
    // the zero byte and what follows it, and \x80 is negative where char is signed.
    for (const char c : std::string_view("/:@G`g \0\x80", 9)) {
        EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
    }
}

TEST(Trims, RemoveOnlyTheirOwnSetFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view spaceTab;
        std::string_view spaceTabCrLf;
        std::string_view asciiSpace;
    };
    // Each row gives one text and what each trim leaves of it. \v and \f go only with the widest
    // set. \x08, \x0E and \x1F lie right beside white space codes, so a range check that is off by
    // one would remove them.
    constexpr Case cases[] = {
        {" \ta b\t ", "a b", "a b", "a b"},
        {"\r\n a \r\n", "\r\n a \r\n", "a", "a"},
        {"\v a \f", "\v a \f", "\v a \f", "a"},
        {"\x1F\x0E a \x08", "\x1F\x0E a \x08", "\x1F\x0E a \x08", "\x1F\x0E a \x08"},
        {" \t ", "", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimSpaceTab(c.text), c.spaceTab) << c.text;
        EXPECT_EQ(trimSpaceTabCrLf(c.text), c.spaceTabCrLf) << c.text;
        EXPECT_EQ(trimAsciiSpace(c.text), c.asciiSpace) << c.text;
    }
    // What is left of a text of white space alone stays at its end, not at some other address.
    constexpr std::string_view blank = "  ";
    EXPECT_EQ(trimSpaceTab(blank).data(), blank.data() + blank.size());
}

}  // namespace
}  // namespace depot::support
