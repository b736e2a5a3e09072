/*
 * Checks that paths are cleaned as text alone and that joining cleans its result too.
 */
#include "support/path_cleaning.hpp"

#include <gtest/gtest.h>

namespace depot::support {
namespace {

// At the root ".." has nowhere to go and vanishes, but a relative path keeps what it cannot
// cancel: in "a/../.." the first ".." removes "a" and the second stays. An empty result becomes
// ".".
TEST(PathCleaning, CleansLexically) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", "."},
        {"/", "/"},
        {"//x", "/x"},
        {"/a/../b.html", "/b.html"},
        {"/../etc", "/etc"},
        {"/a/./b/", "/a/b"},
        {"a/../..", ".."},
        {"../a/b/..", "../a"},
        {"a//b", "a/b"},
        {"/a/b/../../..", "/"},
        {".", "."},
        {"./", "."},
        {"/abc/def/../../../ghi", "/ghi"},
        {"a/b/c/../../d", "a/d"},
        {"..", ".."},
        // Clean already, so given back as they are.
        {"/a/b.html", "/a/b.html"},
        {"web/.hidden/a..b", "web/.hidden/a..b"},
        {"../shared", "../shared"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    }
}

// Cleaning alone would drop the final slash of "/api/v1/", so joining has to keep it.
TEST(PathCleaning, JoinKeepsTrailingSlash) {
    EXPECT_EQ(joinPaths("/", "/*filepath"), "/*filepath");
    EXPECT_EQ(joinPaths("/", ""), "/");
    EXPECT_EQ(joinPaths("/", "/"), "/");
    EXPECT_EQ(joinPaths("/api", "v1/"), "/api/v1/");
    EXPECT_EQ(joinPaths("/api/", "../x"), "/x");
}

}  // namespace
}  // namespace depot::support
