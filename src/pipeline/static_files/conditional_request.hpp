#pragma once

// Conditional requests: the precondition headers evaluated against a file's modification time.

#include <string_view>

#include "pipeline/static_files/file_handle.hpp"

namespace depot::transport {
class HeaderMap;
}

namespace depot::pipeline {

// The outcome of one precondition header. absent: missing, empty, or unusable for this resource.
enum class ConditionOutcome { absent, passed, failed };

// What the preconditions leave for the answer.
enum class ConditionVerdict {
    proceed,             // answer the file; rangeText says which "Range" to honour
    preconditionFailed,  // 412
    notModified,         // 304
};

struct ConditionResult {
    ConditionVerdict verdict = ConditionVerdict::proceed;
    // The first "Range" value, or empty when there is none or "If-Range" turned it off. Points
    // into the request headers.
    std::string_view rangeText;
};

// One entity tag taken from the front of `text` (trimmed of white space): an optional "W/", then
// a double-quoted run of 0x21, 0x23-0x7E or 0x80-0xFF bytes (RFC 9110 8.8.3). `tag` is everything
// up to the closing quote, "W/" included, and empty when the text does not begin with a tag;
// `rest` is what follows it.
struct EntityTagScan {
    std::string_view tag;
    std::string_view rest;
};
[[nodiscard]] EntityTagScan scanEntityTag(std::string_view text) noexcept;

// The "If-Modified-Since" rule: failed (not modified) when `modified`, truncated to whole seconds,
// is not later than the date; absent when the header is missing, empty or not a date, or the time
// is unusable.
[[nodiscard]] ConditionOutcome ifModifiedSinceOutcome(const transport::HeaderMap& requestHeaders,
                                                      FileTime modified) noexcept;

// Evaluates the preconditions of a "GET" or "HEAD" request in the order of RFC 9110 13.2.2:
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, then If-Range. The answers
// carry no entity tag, so only a "*" element can match one.
[[nodiscard]] ConditionResult evaluateConditions(const transport::HeaderMap& requestHeaders,
                                                 FileTime modified) noexcept;

}  // namespace depot::pipeline
