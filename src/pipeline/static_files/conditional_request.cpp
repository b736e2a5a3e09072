// One outcome for each precondition header, evaluated in the order of RFC 9110 13.2.2.

#include "pipeline/static_files/conditional_request.hpp"

#include <cstdint>
#include <optional>

#include "support/text.hpp"
#include "transport/header_map.hpp"
#include "transport/http_date.hpp"

namespace depot::pipeline {
namespace {

using support::trimSpaceTabCrLf;

// Dates compare at whole-second resolution, the fraction dropped (rounded down, also before 1970).
std::int64_t wholeSeconds(FileTime time) noexcept {
    return time.second.time_since_epoch().count();
}

// The answers never carry an entity tag, so no comparison with one can succeed: a strong match
// (If-Match, If-Range) and a weak one (If-None-Match, RFC 9110 8.8.3.2) both compare with nothing.
bool matchesResponseTag(std::string_view /*tag*/) noexcept {
    return false;
}

enum class ListElement { end, star, notATag, tag };

// Steps over one element of an entity-tag list: skips one leading ",", stops at "*", or takes a
// tag into `tag` and moves `list` behind it.
ListElement nextElement(std::string_view& list, std::string_view& tag) noexcept {
    while (true) {
        list = trimSpaceTabCrLf(list);
        if (list.empty()) {
            return ListElement::end;
        }
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') {
            return ListElement::star;
        }
        const EntityTagScan scan = scanEntityTag(list);
        if (scan.tag.empty()) {
            return ListElement::notATag;
        }
        tag = scan.tag;
        list = scan.rest;
        return ListElement::tag;
    }
}

ConditionOutcome ifMatchOutcome(std::string_view value) noexcept {
    if (value.empty()) {
        return ConditionOutcome::absent;
    }
    std::string_view tag;
    while (true) {
        switch (nextElement(value, tag)) {
            case ListElement::star:
                return ConditionOutcome::passed;
            case ListElement::end:
            case ListElement::notATag:
                return ConditionOutcome::failed;
            case ListElement::tag:
                if (!tag.starts_with("W/") && matchesResponseTag(tag)) {
                    return ConditionOutcome::passed;
                }
                break;
        }
    }
}

ConditionOutcome ifNoneMatchOutcome(std::string_view value) noexcept {
    if (value.empty()) {
        return ConditionOutcome::absent;
    }
    std::string_view tag;
    while (true) {
        switch (nextElement(value, tag)) {
            case ListElement::star:
                return ConditionOutcome::failed;
            case ListElement::end:
            case ListElement::notATag:
                return ConditionOutcome::passed;
            case ListElement::tag:
                if (matchesResponseTag(tag)) {
                    return ConditionOutcome::failed;
                }
                break;
        }
    }
}

// The date of a header that compares against `modified`; nothing when the header is missing,
// empty or not a date, or the time is unusable.
std::optional<std::int64_t> usableDate(const transport::HeaderMap& headers,
                                       std::string_view name,
                                       FileTime modified) noexcept {
    const std::string_view value = headers.get(name);
    if (value.empty() || isUnusableTime(modified)) {
        return std::nullopt;
    }
    return transport::parseHttpDate(value);
}

ConditionOutcome ifUnmodifiedSinceOutcome(const transport::HeaderMap& headers,
                                          FileTime modified) noexcept {
    const std::optional<std::int64_t> date = usableDate(headers, "If-Unmodified-Since", modified);
    if (!date) {
        return ConditionOutcome::absent;
    }
    return wholeSeconds(modified) <= *date ? ConditionOutcome::passed : ConditionOutcome::failed;
}

// RFC 9110 13.1.5: a range request is honoured only for the representation that If-Range names.
ConditionOutcome ifRangeOutcome(std::string_view value, FileTime modified) noexcept {
    if (value.empty()) {
        return ConditionOutcome::absent;
    }
    const EntityTagScan scan = scanEntityTag(value);
    if (!scan.tag.empty()) {
        return !scan.tag.starts_with("W/") && matchesResponseTag(scan.tag)
                   ? ConditionOutcome::passed
                   : ConditionOutcome::failed;
    }
    const std::optional<std::int64_t> date = transport::parseHttpDate(value);
    return date && *date == wholeSeconds(modified) ? ConditionOutcome::passed
                                                   : ConditionOutcome::failed;
}

}  // namespace

EntityTagScan scanEntityTag(std::string_view text) noexcept {
    text = trimSpaceTabCrLf(text);
    std::size_t start = 0;
    if (text.starts_with("W/")) {
        start = 2;
    }
    if (text.size() - start < 2 || text[start] != '"') {
        return {};
    }
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            return {text.substr(0, i + 1), text.substr(i + 1)};
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) {
            return {};
        }
    }
    return {};
}

ConditionOutcome ifModifiedSinceOutcome(const transport::HeaderMap& requestHeaders,
                                        FileTime modified) noexcept {
    const std::optional<std::int64_t> date =
        usableDate(requestHeaders, "If-Modified-Since", modified);
    if (!date) {
        return ConditionOutcome::absent;
    }
    return wholeSeconds(modified) <= *date ? ConditionOutcome::failed : ConditionOutcome::passed;
}

ConditionResult evaluateConditions(const transport::HeaderMap& requestHeaders,
                                   FileTime modified) noexcept {
    ConditionOutcome outcome = ifMatchOutcome(requestHeaders.get("If-Match"));
    if (outcome == ConditionOutcome::absent) {
        outcome = ifUnmodifiedSinceOutcome(requestHeaders, modified);
    }
    if (outcome == ConditionOutcome::failed) {
        return {ConditionVerdict::preconditionFailed, {}};
    }
    // A present If-None-Match, whatever it holds, switches If-Modified-Since off (RFC 9110 13.1.3).
    outcome = ifNoneMatchOutcome(requestHeaders.get("If-None-Match"));
    if (outcome == ConditionOutcome::absent) {
        outcome = ifModifiedSinceOutcome(requestHeaders, modified);
    }
    if (outcome == ConditionOutcome::failed) {
        return {ConditionVerdict::notModified, {}};
    }
    ConditionResult result;
    result.rangeText = requestHeaders.get("Range");
    if (!result.rangeText.empty() &&
        ifRangeOutcome(requestHeaders.get("If-Range"), modified) == ConditionOutcome::failed) {
        result.rangeText = {};
    }
    return result;
}

}  // namespace depot::pipeline
