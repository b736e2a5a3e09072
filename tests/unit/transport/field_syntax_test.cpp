/*
 * Checks the rules for header names and the HeaderMap that stores fields under them. A name made
 * of token characters has one canonical spelling and is found in any letter case, while another
 * name is kept and matched byte for byte. The map tests add, look up and remove fields with
 * differing spellings, then clear and refill the map, since entries and their storage are reused
 * and must not carry over anything stale.
 */
#include "transport/field_syntax.hpp"

#include <gtest/gtest.h>

#include "transport/header_map.hpp"

namespace depot::transport {
namespace {

TEST(HeaderName, CanonicalForm) {
    // In a token the first letter and each letter after a hyphen become upper case and the rest
    // lower case; an underscore does not start a new word, so x_y gives X_y. A space or a
    // non-ASCII byte leaves the whole name as it was, its case included.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"x-real-ip", "X-Real-Ip"},
        {"CONTENT-TYPE", "Content-Type"},
        {"etag", "Etag"},
        {"a--b", "A--B"},
        {"-x", "-X"},
        {"has space", "has space"},
        {"x_y", "X_y"},
        {"uTF\xc3\xa9", "uTF\xc3\xa9"},
        {"", ""},
    };
    // One string serves all the cases and starts longer than any of them, so text left over from
    // an earlier name would show.
    std::string reused = "Previous-Name-Of-Another-Length";
    for (const auto& [name, canonical] : cases) {
        EXPECT_EQ(canonicalHeaderName(name), canonical) << name;
        EXPECT_EQ(assignCanonicalHeaderName(reused, name), isToken(name)) << name;
        EXPECT_EQ(reused, canonical) << name;
    }
}

TEST(HeaderName, MatchesStoredNames) {
    // A token key matches its canonical form; a key outside the token set only itself.
    const struct {
        // The stored name is expected to be in canonical form already; only the key may vary in
        // case.
        std::string_view stored;
        std::string_view key;
        bool matches;
    } cases[] = {
        {"Content-Type", "Content-Type", true},
        {"Content-Type", "content-TYPE", true},
        {"Content-Type", "Content-Typo", false},
        {"Content-Type", "Content-Typ", false},
        {"Etag", "ETag", true},
        {"bad name", "bad name", true},
        {"bad name", "Bad Name", false},
        {"X-\xc3\xa9", "x-\xc3\xa9", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headerNameMatches(c.stored, c.key), c.matches) << c.stored << " / " << c.key;
    }
}

TEST(HeaderName, WordsAndElements) {
    EXPECT_TRUE(hasWord("keep-alive", "keep-alive"));
    EXPECT_TRUE(hasWord("foo, Close", "close"));
    // Tabs separate words as well, but a hyphen belongs to the word, which is why x-close does not
    // contain close.
    EXPECT_TRUE(hasWord("a\tclose\tb", "close"));
    EXPECT_FALSE(hasWord("closed", "close"));
    EXPECT_FALSE(hasWord("x-close", "close"));
    // An element is compared whole, without regard to case and without the spaces around it.
    EXPECT_TRUE(hasElement(" keep-alive , x", "Keep-Alive"));
    EXPECT_FALSE(hasElement("keep alive", "keep-alive"));
}

TEST(HeaderMap, KeepsValuesInOrderAndReusesStorage) {
    HeaderMap map;
    map.add("accept", "a");
    map.add("X-Y", "1");
    map.add("ACCEPT", "b");
    EXPECT_EQ(map.get("Accept"), "a");
    EXPECT_EQ(map.count("accept"), 2U);
    // Replaces both earlier values, a and b, with the single c.
    map.set("accept", "c");
    EXPECT_EQ(map.values("Accept"), (std::vector<std::string_view>{"c"}));
    map.remove("x-y");
    EXPECT_FALSE(map.has("X-Y"));
    EXPECT_EQ(map.size(), 1U);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.get("Accept"), "");
}

// Lookups in any spelling find every field that is there, also after removals and with more names
// than the summary of the names present has bits.
TEST(HeaderMap, FindsEveryFieldThatIsThere) {
    HeaderMap map;
    for (int i = 0; i < 100; ++i) {
        map.add("x-field-" + std::to_string(i), std::to_string(i));
    }
    // Leaves the 50 odd-numbered fields. Names that share a bit of the summary must stay findable
    // when one of them goes.
    for (int i = 0; i < 100; i += 2) {
        map.remove("X-Field-" + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
        const std::string name = "X-FIELD-" + std::to_string(i);
        EXPECT_EQ(map.get(name), i % 2 == 1 ? std::to_string(i) : "") << name;
        EXPECT_EQ(map.count(name), i % 2 == 1 ? 1U : 0U) << name;
    }
    map.add("bad name", "v");
    EXPECT_TRUE(map.has("bad name"));
    EXPECT_FALSE(map.has("Bad Name"));
}

// An entry reused with the name it already holds keeps what it knew of that name, also for a
// name that is not a token.
TEST(HeaderMap, TellsWhetherANameIsAToken) {
    HeaderMap map;
    // The second round repeats the names of the first in each position, the token now in canonical
    // spelling; the third swaps them, so each entry has to work out its flag anew.
    const std::pair<std::string_view, bool> rounds[][2] = {
        {{"bad name", false}, {"x-a", true}},
        {{"bad name", false}, {"X-A", true}},
        {{"x-a", true}, {"bad name", false}},
    };
    for (const auto& round : rounds) {
        map.clear();
        for (const auto& [name, token] : round) {
            EXPECT_EQ(map.add(name, "v"), token) << name;
        }
        EXPECT_EQ(map.fields()[0].nameIsToken, round[0].second);
        EXPECT_EQ(map.fields()[0].name, round[0].second ? "X-A" : "bad name");
    }
}

TEST(HeaderMap, ReleasesStorageAboveALimit) {
    HeaderMap map;
    map.add("A", "1");
    const std::size_t small = map.storageBytes();
    map.releaseAbove(16384);
    EXPECT_EQ(map.storageBytes(), small);
    EXPECT_EQ(map.get("A"), "1");  // within the limit nothing changes
    // The value alone exceeds the limit of 16384, so the release after the clear has something to
    // give back.
    map.add("Location", std::string(20000, 'x'));
    map.clear();
    EXPECT_GT(map.storageBytes(), 20000U);  // a cleared map keeps its storage for reuse
    map.releaseAbove(16384);
    EXPECT_EQ(map.storageBytes(), 0U);
    EXPECT_TRUE(map.empty());

    std::string text(20000, 'x');
    releaseAbove(text, 16384);
    // Compared with a new string and not with zero, because an empty std::string may have a
    // built-in buffer. The text is lost with its storage, so this suits only strings whose content
    // is no longer needed.
    EXPECT_EQ(text.capacity(), std::string().capacity());
    text.assign(1000, 'y');
    releaseAbove(text, 16384);
    EXPECT_EQ(text, std::string(1000, 'y'));
}

}  // namespace
}  // namespace depot::transport
