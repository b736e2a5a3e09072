#include "transport/request_target.hpp"

#include <gtest/gtest.h>

namespace depot::transport {
namespace {

TEST(RequestTarget, Forms) {
    struct Case {
        std::string_view target;
        bool valid;
        std::string_view path;
        std::string_view rawPath;
        std::string_view rawQuery;
        std::string_view host;
    };
    const Case cases[] = {
        {"/", true, "/", "", "", ""},
        {"*", true, "*", "", "", ""},
        {"/a%20b", true, "/a b", "", "", ""},
        {"/a%2Fb", true, "/a/b", "/a%2Fb", "", ""},
        {"/a%2fb", true, "/a/b", "/a%2fb", "", ""},
        {"/a b", true, "/a b", "/a b", "", ""},
        {"/a?x=%zz", true, "/a", "", "x=%zz", ""},
        {"/a?", true, "/a", "", "", ""},
        {"/a#frag", true, "/a#frag", "/a#frag", "", ""},
        {"//x", true, "//x", "", "", ""},
        {"http://Example.com:80/p?q", true, "/p", "", "q", "Example.com:80"},
        {"HTTP://a", true, "", "", "", "a"},
        {"http://[::1]:8080/", true, "/", "", "", "[::1]:8080"},
        {"http://user@a/", true, "/", "", "", "a"},
        {"http:opaque", true, "", "", "", ""},
        {"/a%zz", false, "", "", "", ""},
        {"/%", false, "", "", "", ""},
        {"x", false, "", "", "", ""},
        {":x", false, "", "", "", ""},
        {"http://a:b/", false, "", "", "", ""},
        {"http://a%41/", false, "", "", "", ""},
        {"/a\x7f", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        RequestTarget target;
        ASSERT_EQ(parseRequestTarget(c.target, false, target), c.valid) << c.target;
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(target.path, c.path) << c.target;
        EXPECT_EQ(target.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(target.rawQuery, c.rawQuery) << c.target;
        EXPECT_EQ(target.host, c.host) << c.target;
    }
}

TEST(RequestTarget, AuthorityFormHasNoPath) {
    RequestTarget target;
    ASSERT_TRUE(parseRequestTarget("example.com:443", true, target));
    EXPECT_EQ(target.host, "example.com:443");
    EXPECT_EQ(target.path, "");
}

// Userinfo is checked, then left out of the authority and the host, so that nothing built from
// the target repeats the credentials (RFC 9110 4.2.4).
TEST(RequestTarget, AuthorityLeavesOutUserinfo) {
    const struct {
        std::string_view target;
        bool authorityForm;
        std::string_view authority;
        std::string_view host;
    } cases[] = {
        {"http://user:secret@example.test:81", false, "example.test:81", "example.test:81"},
        {"http://user:secret@example.test/a", false, "example.test", "example.test"},
        {"http://a@b@[::1]:8080/", false, "[::1]:8080", "[::1]:8080"},
        {"http://user@/", false, "", ""},
        {"http://h%C3%BC/", false, "h%C3%BC", "h\xc3\xbc"},
        {"user:secret@example.test:443", true, "example.test:443", "example.test:443"},
    };
    for (const auto& c : cases) {
        RequestTarget target;
        ASSERT_TRUE(parseRequestTarget(c.target, c.authorityForm, target)) << c.target;
        EXPECT_EQ(target.authority, c.authority) << c.target;
        EXPECT_EQ(target.host, c.host) << c.target;
    }
    RequestTarget target;
    EXPECT_FALSE(parseRequestTarget("http://us er@h/", false, target));
}

TEST(RequestTarget, StandardEncoding) {
    std::string out;
    appendEscapedPath(out, "/a b/~ü$&+,:;=@?%");
    EXPECT_EQ(out, "/a%20b/~%C3%BC$&+,:;=@%3F%25");
}

}  // namespace
}  // namespace depot::transport
