/*
 * Checks by table how a request path loses its mount prefix and how a failed open becomes a status
 * and a text.
 */
#include "pipeline/static_files/static_file_handler.hpp"

#include <gtest/gtest.h>

namespace depot::pipeline {
namespace {

// Exactly one slash ends up in front: "/static/a" less "/static/" leaves "a", which becomes "/a",
// while "///x" less "/" leaves "//x" as it is. The prefix is compared as characters, not as whole
// segments, so "/staticx" gives "/x". A path that lacks the prefix comes back unchanged.
TEST(RemoveMountPrefix, StripsThePrefixOnceAndKeepsOneLeadingSlash) {
    const struct {
        std::string_view path;
        std::string_view prefix;
        std::string_view result;
    } cases[] = {
        {"/a/b.html", "/", "/a/b.html"},
        {"/", "/", "/"},
        {"//x", "/", "/x"},
        {"///x", "/", "//x"},
        {"/a/../b", "/", "/a/../b"},  // cleaning is the file layer's
        {"/static/a", "/static", "/a"},
        {"/static/a", "/static/", "/a"},
        {"/staticx", "/static", "/x"},
        {"/other", "/static/", "/other"},
        {"", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removeMountPrefix(c.path, c.prefix), c.result) << c.path << " " << c.prefix;
    }
}

// Only the three errors with a 404 or 403 have answers of their own here. A path that runs through
// a plain file (not_a_directory) counts as 500, not as missing.
TEST(AnswerForOpenError, MapsEachClassToItsAnswer) {
    const struct {
        std::errc error;
        int status;
        std::string_view text;
    } cases[] = {
        {std::errc::no_such_file_or_directory, 404, "404 page not found"},
        {std::errc::permission_denied, 403, "403 Forbidden"},
        {std::errc::operation_not_permitted, 403, "403 Forbidden"},
        {std::errc::not_a_directory, 500, "500 Internal Server Error"},
        {std::errc::invalid_argument, 500, "500 Internal Server Error"},
        {std::errc::io_error, 500, "500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        const OpenErrorAnswer answer = answerForOpenError(std::make_error_code(c.error));
        EXPECT_EQ(answer.status, c.status) << static_cast<int>(c.error);
        EXPECT_EQ(answer.text, c.text);
    }
}

}  // namespace
}  // namespace depot::pipeline
