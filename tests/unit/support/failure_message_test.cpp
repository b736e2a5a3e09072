/*
 * Checks that a caught failure of whatever thrown type yields a readable text, in a descriptive
 * form and in one that does not allocate.
 */
#include "support/failure_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace depot::support {
namespace {

TEST(FailureMessage, IsTheTextTheFailureCarries) {
    // std::system_error joins the given text and the category's message with ": ", hence "write:
    // Broken pipe". An int carries no text, so failureMessage names its type where failureText
    // says just "unknown failure". The pointers kept here hold the exceptions alive through both
    // calls.
    const std::pair<std::exception_ptr, std::string_view> cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
        {std::make_exception_ptr(std::system_error(EPIPE, std::system_category(), "write")),
         "write: Broken pipe"},
        {std::make_exception_ptr(std::string("thrown text")), "thrown text"},
        {std::make_exception_ptr<const char*>("thrown chars"), "thrown chars"},
        {std::make_exception_ptr(42), "unknown failure of type int"},
    };
    for (const auto& [failure, expected] : cases) {
        EXPECT_EQ(failureMessage(failure), expected);
        // The text without allocating is the same, except for a type that carries none.
        EXPECT_EQ(failureText(failure),
                  expected.starts_with("unknown failure") ? "unknown failure" : expected);
    }
}

}  // namespace
}  // namespace depot::support
