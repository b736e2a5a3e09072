/*
 * Follows a CORS policy from validation to the headers a response gets. The CorsHandler
 * constructor turns a CorsPolicy into normalised origins, wildcard rules and two prepared header
 * sets, one for preflight requests and one for other methods. The helper run() applies a handler
 * to a small request and returns the outcome with the resulting header lines in order, which the
 * tests compare with literal lists. A policy that breaks a rule throws CorsPolicyError from the
 * constructor, while makeCorsHandler ends the process instead.
 */
#include "pipeline/global_handlers/cors_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server_assembly.hpp"
#include "transport/header_map.hpp"
#include "transport/transport_request.hpp"

namespace depot::pipeline {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The response header lines in the order they would go out.
Lines linesOf(const transport::HeaderMap& headers) {
    Lines lines;
    for (const transport::HeaderField& field : headers.fields()) {
        lines.emplace_back(field.name, field.value);
    }
    return lines;
}

// A header with several values gives one line for each, so the three Vary values of a preflight
// set show up as three lines in their order.
Lines linesOf(const CorsHeaderSet& set) {
    Lines lines;
    for (const CorsHeader& header : set) {
        for (const std::string& value : header.values) {
            lines.emplace_back(header.name, value);
        }
    }
    return lines;
}

// What one request led to: the handler's decision and the complete response headers. The response
// starts empty, so these lines are exactly what the handler added.
struct Exchange {
    CorsOutcome outcome;
    Lines headers;
};

// Runs the step over a request with these fields; an empty `origins` sends no "Origin".
Exchange run(const CorsHandler& handler,
             std::string_view method,
             std::string_view host,
             std::vector<std::string_view> origins) {
    transport::TransportRequest request;
    request.method = method;
    request.host = host;
    // Repeated origins are added as separate fields in the given order, which lets a case show
    // that only the first one is looked at.
    for (const std::string_view origin : origins) {
        request.headers.add("Origin", origin);
    }
    transport::HeaderMap response;
    const CorsOutcome outcome = handler.apply(request, response, nullptr);
    return {outcome, linesOf(response)};
}

// With all origins allowed, the "*" line is part of the prepared set. With a list of origins that
// line is missing from the set and is added per request, because its value is the request's own
// origin.
const Lines fixedNormal = {
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Expose-Headers", "Content-Length"},
    {"Access-Control-Allow-Origin", "*"},
};
// A Max-Age of "0" means the policy's duration is above zero but under one second; a duration of
// zero would leave the header out.
const Lines fixedPreflight = {
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS"},
    {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept"},
    {"Access-Control-Max-Age", "0"},
    {"Access-Control-Allow-Origin", "*"},
};

TEST(CorsHandler, FixedPolicyDerivesExactlyTheProgramsHeaderSets) {
    const CorsHandler handler(app::fixedCorsPolicy());
    EXPECT_TRUE(handler.allowsAllOrigins());
    EXPECT_EQ(linesOf(handler.normalHeaders()), fixedNormal);
    EXPECT_EQ(linesOf(handler.preflightHeaders()), fixedPreflight);
    EXPECT_EQ(handler.optionsStatus(), 204);
}

TEST(CorsHandler, FixedPolicyAnswersEveryKindOfRequest) {
    const CorsHandler handler(app::fixedCorsPolicy());
    struct Case {
        std::string_view method;
        std::string_view host;
        std::vector<std::string_view> origins;
        CorsOutcome outcome;
        const Lines* headers;  // null: nothing added
    };
    const Case cases[] = {
        // Not cross-origin: no Origin, an empty one, the request's own scheme and host.
        {"GET", "a.test:8080", {}, CorsOutcome::notCrossOrigin, nullptr},
        {"OPTIONS", "a.test:8080", {}, CorsOutcome::notCrossOrigin, nullptr},
        {"GET", "a.test:8080", {""}, CorsOutcome::notCrossOrigin, nullptr},
        {"GET", "a.test:8080", {"http://a.test:8080"}, CorsOutcome::notCrossOrigin, nullptr},
        {"OPTIONS", "a.test:8080", {"https://a.test:8080"}, CorsOutcome::notCrossOrigin, nullptr},
        {"GET", "", {"http://"}, CorsOutcome::notCrossOrigin, nullptr},
        // The same-origin test is exact: case, port and trailing bytes count.
        {"GET", "a.test:8080", {"http://A.test:8080"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"GET", "a.test:8080", {"http://a.test"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"GET", "a.test:8080", {"http://a.test:8080/"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"GET", "a.test", {"ftp://a.test"}, CorsOutcome::crossOrigin, &fixedNormal},
        // Cross-origin: any other method gets the normal set, "OPTIONS" alone the preflight set.
        {"GET", "a.test", {"http://b.test"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"HEAD", "a.test", {"null"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"POST", "a.test", {"http://b.test"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"PATCH", "a.test", {"http://b.test"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"options", "a.test", {"http://b.test"}, CorsOutcome::crossOrigin, &fixedNormal},
        {"OPTIONS", "a.test", {"http://b.test"}, CorsOutcome::preflight, &fixedPreflight},
        // Only the first Origin counts.
        {"GET", "a.test", {"http://a.test", "http://b.test"}, CorsOutcome::notCrossOrigin, nullptr},
        {"GET",
         "a.test",
         {"http://b.test", "http://a.test"},
         CorsOutcome::crossOrigin,
         &fixedNormal},
    };
    for (const Case& c : cases) {
        // The first origin is read only when there is one, as front() on an empty vector is
        // undefined.
        SCOPED_TRACE(std::string(c.method) + " host=" + std::string(c.host) +
                     " origin=" + (c.origins.empty() ? "<none>" : std::string(c.origins.front())));
        const Exchange result = run(handler, c.method, c.host, c.origins);
        EXPECT_EQ(result.outcome, c.outcome);
        // A null pointer stands for no lines at all: a request that is not cross-origin must leave
        // the response untouched.
        EXPECT_EQ(result.headers, c.headers ? *c.headers : Lines{});
    }
}

TEST(CorsHandler, CopyingReplacesTheSetsHeadersAndLeavesOthersAlone) {
    const CorsHandler handler(app::fixedCorsPolicy());
    transport::TransportRequest request;
    request.method = "GET";
    request.host = "a.test";
    request.headers.add("Origin", "http://b.test");
    transport::HeaderMap response;
    response.add("Access-Control-Allow-Origin", "http://stale.test");
    response.add("Access-Control-Allow-Origin", "http://stale2.test");
    response.add("Content-Type", "text/plain");

    EXPECT_EQ(handler.apply(request, response, nullptr), CorsOutcome::crossOrigin);
    // Both stale values have to go. Browsers reject a response that carries more than one allowed
    // origin, so adding "*" beside them would not do.
    EXPECT_EQ(response.values("Access-Control-Allow-Origin"), std::vector<std::string_view>{"*"});
    EXPECT_EQ(response.get("Content-Type"), "text/plain");
    // Three headers come from the normal set and one is the Content-Type that was there before.
    EXPECT_EQ(response.size(), 4u);
}

// The other members keep their defaults, so tests built on this get only the headers they ask for,
// besides those that a list of origins brings with it.
CorsPolicy listPolicy(std::vector<std::string> origins) {
    CorsPolicy policy;
    policy.AllowOrigins = std::move(origins);
    return policy;
}

// The order of the checks shows in the cases: the conflict between all origins and any other
// source is reported even when the list also holds a bad entry. A policy that allows nothing comes
// up as its own error, and the schemes of the entries are judged on the text as given, before
// trimming or lower-casing.
TEST(CorsHandler, ValidationReportsTheFirstBrokenRule) {
    // These helpers take the policy by value and return the changed copy, so they can be nested,
    // as in all(withFunc({})).
    const auto withFunc = [](CorsPolicy policy) {
        policy.AllowOriginFunc = [](std::string_view) { return true; };
        return policy;
    };
    const auto withContextFunc = [](CorsPolicy policy) {
        policy.AllowOriginWithContextFunc = [](RequestContext&, std::string_view) { return true; };
        return policy;
    };
    const auto all = [](CorsPolicy policy) {
        policy.AllowAllOrigins = true;
        return policy;
    };
    const std::string enabled =
        "conflict settings: all origins enabled. AllowOriginFunc or AllowOriginFuncWithContext or "
        "AllowOrigins is not needed";
    const std::string badOrigin =
        "bad origin: origins must contain '*' or include http://,https://";

    CorsPolicy everyScheme = listPolicy({"wss://x", "app://y", "moz-extension://z", "ftp://w"});
    everyScheme.AllowBrowserExtensions = true;
    everyScheme.AllowWebSockets = true;
    everyScheme.AllowFiles = true;
    everyScheme.CustomSchemas = {"app://"};

    struct Case {
        const char* name;
        CorsPolicy policy;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"all and a list", all(listPolicy({"http://a"})), enabled},
        {"all and a list holding *", all(listPolicy({"*"})), enabled},
        {"all and a callback", all(withFunc({})), enabled},
        {"all and a context callback", all(withContextFunc({})), enabled},
        {"all and a bad origin", all(listPolicy({"ftp://a"})), enabled},
        {"nothing allowed", CorsPolicy{}, "conflict settings: all origins disabled"},
        {"unknown scheme", listPolicy({"http://a", "ftp://b"}), badOrigin},
        {"schemes are case-sensitive", listPolicy({"HTTP://a"}), badOrigin},
        {"entries are tested untrimmed", listPolicy({" http://a"}), badOrigin},
        {"bare host", listPolicy({"a.test"}), badOrigin},
        {"extra schemes in the message, in order", everyScheme,
         "bad origin: origins must contain '*' or include http://,https://,chrome-extension://,"
         "safari-extension://,moz-extension://,ms-browser-extension://,ws://,wss://,file://,"
         "app://"},
        {"all alone", all({}), std::nullopt},
        {"callback alone", withFunc({}), std::nullopt},
        {"context callback alone", withContextFunc({}), std::nullopt},
        {"star alone", listPolicy({"*"}), std::nullopt},
        {"an entry with * passes whatever its scheme", listPolicy({"ftp://*.a"}), std::nullopt},
        {"default schemes", listPolicy({"http://a", "https://b"}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validateCorsPolicy(c.policy), c.message);
        // Construction refuses with the same message.
        if (c.message) {
            // Reaching ADD_FAILURE means the constructor accepted a policy that validation
            // refuses.
            try {
                const CorsHandler handler(c.policy);
                ADD_FAILURE() << "constructed";
            } catch (const CorsPolicyError& error) {
                EXPECT_EQ(error.what(), *c.message);
            }
        }
    }
}

TEST(CorsHandlerDeathTest, ARefusedPolicyIsAFatalStartUpFailure) {
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expression must end the process with status 2, and the pattern is matched against what
    // the child wrote to standard error.
    EXPECT_EXIT(static_cast<void>(makeCorsHandler(CorsPolicy{})), ::testing::ExitedWithCode(2),
                "^panic: conflict settings: all origins disabled\n");
}

TEST(CorsHandler, ConstructionNormalisesListsAndFormatsTheHeaderSets) {
    CorsPolicy policy = listPolicy({"http://A.Test ", "http://a.test", "https://b.test\t"});
    policy.AllowMethods = {"get", " GET", "Post", "patch "};
    policy.AllowHeaders = {"content-type", "X-CUSTOM-thing", "Content-Type"};
    policy.ExposeHeaders = {" x-total-count", "etag"};
    policy.AllowPrivateNetwork = true;
    // 90'999 milliseconds are cut, not rounded, to "90".
    policy.MaxAge = std::chrono::milliseconds(90'999);
    policy.OptionsResponseStatusCode = 200;
    const CorsHandler handler(policy);

    EXPECT_FALSE(handler.allowsAllOrigins());
    EXPECT_EQ(handler.origins(), (std::vector<std::string>{"http://a.test", "https://b.test"}));
    // Vary is present because the answer depends on the request's origin. The preflight set also
    // varies by the requested method and headers, which only a preflight carries.
    EXPECT_EQ(linesOf(handler.normalHeaders()),
              (Lines{
                  {"Access-Control-Expose-Headers", "X-Total-Count,Etag"},
                  {"Vary", "Origin"},
              }));
    EXPECT_EQ(linesOf(handler.preflightHeaders()),
              (Lines{
                  {"Access-Control-Allow-Methods", "GET,POST,PATCH"},
                  {"Access-Control-Allow-Headers", "Content-Type,X-Custom-Thing"},
                  {"Access-Control-Max-Age", "90"},
                  {"Access-Control-Allow-Private-Network", "true"},
                  {"Vary", "Origin"},
                  {"Vary", "Access-Control-Request-Method"},
                  {"Vary", "Access-Control-Request-Headers"},
              }));
    EXPECT_EQ(handler.optionsStatus(), 200);
}

// The test for a positive value is made on the full duration, before it is cut to seconds. One
// nanosecond therefore sends "0", while zero and negative durations send no header.
TEST(CorsHandler, MaxAgeIsWholeSecondsTruncatedAndOnlyAboveZero) {
    using std::chrono::nanoseconds;
    const std::pair<nanoseconds, std::optional<std::string>> cases[] = {
        {nanoseconds(0), std::nullopt},
        {nanoseconds(-5'000'000'000), std::nullopt},
        {nanoseconds(1), "0"},
        {nanoseconds(999'999'999), "0"},
        {nanoseconds(1'000'000'000), "1"},
        {std::chrono::hours(24), "86400"},
    };
    for (const auto& [maxAge, expected] : cases) {
        SCOPED_TRACE(maxAge.count());
        CorsPolicy policy;
        policy.AllowAllOrigins = true;
        policy.MaxAge = maxAge;
        const CorsHandler handler(policy);
        // Stays empty when the header is missing, which keeps "not sent" apart from a sent "0".
        std::optional<std::string> sent;
        for (const CorsHeader& header : handler.preflightHeaders()) {
            if (header.name == "Access-Control-Max-Age") {
                sent = header.values.at(0);
            }
        }
        EXPECT_EQ(sent, expected);
    }
}

// One "*" in the list has the effect of AllowAllOrigins, whatever stands beside it. The answer is
// then the same for any origin, so neither an echo nor a Vary line is sent.
TEST(CorsHandler, AStarEntryAllowsEveryOriginWithoutEcho) {
    const CorsHandler handler(listPolicy({"http://a.test", "*"}));
    EXPECT_TRUE(handler.allowsAllOrigins());
    const Exchange result = run(handler, "GET", "h", {"http://elsewhere"});
    EXPECT_EQ(result.outcome, CorsOutcome::crossOrigin);
    EXPECT_EQ(result.headers, (Lines{{"Access-Control-Allow-Origin", "*"}}));
}

TEST(CorsHandler, ListedOriginsAreEchoedAndOthersRefused) {
    CorsPolicy policy = listPolicy({"https://App.test"});
    policy.AllowCredentials = true;
    const CorsHandler handler(policy);

    const Exchange normal = run(handler, "GET", "h", {"https://app.test"});
    EXPECT_EQ(normal.outcome, CorsOutcome::crossOrigin);
    EXPECT_EQ(normal.headers, (Lines{
                                  {"Access-Control-Allow-Credentials", "true"},
                                  {"Vary", "Origin"},
                                  {"Access-Control-Allow-Origin", "https://app.test"},
                              }));

    const Exchange preflight = run(handler, "OPTIONS", "h", {"https://app.test"});
    EXPECT_EQ(preflight.outcome, CorsOutcome::preflight);
    EXPECT_EQ(preflight.headers.back(),
              (Lines::value_type{"Access-Control-Allow-Origin", "https://app.test"}));
    // One line for credentials, three for Vary and one for the echoed origin; methods, headers and
    // Max-Age are left out because the policy does not set them.
    EXPECT_EQ(preflight.headers.size(), 5u);

    // The request's origin is not normalised: only the lower-case form matches.
    for (const std::string_view refused : {"https://App.test", "https://app.test:443", "null"}) {
        SCOPED_TRACE(refused);
        const Exchange result = run(handler, "OPTIONS", "h", {refused});
        // A refused origin gets no headers even for OPTIONS, so the credentials and Vary lines of
        // the prepared sets stay out too.
        EXPECT_EQ(result.outcome, CorsOutcome::refused);
        EXPECT_TRUE(result.headers.empty());
    }
}

TEST(CorsHandler, WildcardRulesMatchByPrefixAndSuffix) {
    CorsPolicy policy = listPolicy({"https://*.a.test", "http://b.*", "*.c.test", "https://ab*ba"});
    policy.AllowWildcard = true;
    const CorsHandler handler(policy);
    // An entry is split at its star into the text before and after it. Where the star stands at
    // the start or end, that side of the rule is "*", which accepts anything.
    EXPECT_EQ(handler.wildcardRules(), (std::vector<WildcardRule>{
                                           {"https://", ".a.test"},
                                           {"http://b.", "*"},
                                           {"*", ".c.test"},
                                           {"https://ab", "ba"},
                                       }));

    const std::pair<std::string_view, bool> cases[] = {
        {"https://x.a.test", true},  {"https://.a.test", true},
        {"http://x.a.test", false},  {"https://x.a.test.evil", false},
        {"http://b.anything", true}, {"https://b.anything", false},
        {"ftp://x.c.test", true},    {"https://aba", true},  // prefix and suffix overlap
        {"https://ab", false},
    };
    for (const auto& [origin, allowed] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(handler.allowsOrigin(origin, nullptr), allowed);
    }
}

TEST(CorsHandler, WildcardEntriesNeedAllowWildcardAndOneStar) {
    CorsPolicy policy = listPolicy({"https://*.a.test"});
    // Without AllowWildcard the entry passes validation but gives no rule, and as a plain entry it
    // does not match the origin it seems to describe.
    EXPECT_TRUE(CorsHandler(policy).wildcardRules().empty());
    EXPECT_FALSE(CorsHandler(policy).allowsOrigin("https://x.a.test", nullptr));

    policy.AllowOrigins.push_back("https://*.*.b.test");
    // Validation accepts the second star. It is refused only while the rules are being built, so a
    // policy can pass validateCorsPolicy and still make the constructor throw.
    EXPECT_EQ(validateCorsPolicy(policy), std::nullopt);
    policy.AllowWildcard = true;
    try {
        const CorsHandler handler(policy);
        ADD_FAILURE() << "constructed";
    } catch (const CorsPolicyError& error) {
        EXPECT_STREQ(error.what(), "only one * is allowed");
    }
}

TEST(CorsHandler, OriginCallbackIsAskedOnlyWhenTheListSaysNo) {
    // The callback holds a reference to this vector, so it is declared before the policy and the
    // handler and outlives them both.
    std::vector<std::string> asked;
    CorsPolicy policy = listPolicy({"http://listed.test"});
    policy.AllowOriginFunc = [&asked](std::string_view origin) {
        asked.emplace_back(origin);
        return origin.ends_with(".friend.test");
    };
    const CorsHandler handler(policy);

    EXPECT_EQ(run(handler, "GET", "h", {"http://listed.test"}).outcome, CorsOutcome::crossOrigin);
    // The host is "h", so this origin is the request's own. That is settled before any origin
    // rule, and the callback is not asked.
    EXPECT_EQ(run(handler, "GET", "h", {"http://h"}).outcome, CorsOutcome::notCrossOrigin);
    EXPECT_TRUE(asked.empty());

    const Exchange friendly = run(handler, "GET", "h", {"http://x.friend.test"});
    EXPECT_EQ(friendly.outcome, CorsOutcome::crossOrigin);
    // An origin accepted by the callback is echoed just like a listed one.
    EXPECT_EQ(friendly.headers.back(),
              (Lines::value_type{"Access-Control-Allow-Origin", "http://x.friend.test"}));
    EXPECT_EQ(run(handler, "GET", "h", {"http://stranger.test"}).outcome, CorsOutcome::refused);
    // Exactly two entries: the callback was asked once per request, and its refusal is final here
    // because no other rule accepts the origin.
    EXPECT_EQ(asked, (std::vector<std::string>{"http://x.friend.test", "http://stranger.test"}));
}

}  // namespace
}  // namespace depot::pipeline
