#pragma once

// Cross-origin resource sharing, the third global handler: a policy checked and compiled at
// start-up, applied to every request.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/global_handlers/cors_policy.hpp"
#include "pipeline/handler.hpp"

namespace depot::transport {
class HeaderMap;
struct TransportRequest;
}  // namespace depot::transport

namespace depot::pipeline {

// A policy that cannot be built; what() is the message that start-up reports.
class CorsPolicyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Checks `policy` in a fixed order and returns the message of the first rule it breaks, or nothing
// for a valid policy. Wildcard entries with more than one "*" are refused later, by construction.
[[nodiscard]] std::optional<std::string> validateCorsPolicy(const CorsPolicy& policy);

// A response header that a CORS answer sets: the name in canonical form and its values, each sent
// as a header line of its own.
struct CorsHeader {
    std::string name;
    std::vector<std::string> values;

    friend bool operator==(const CorsHeader&, const CorsHeader&) = default;
};
using CorsHeaderSet = std::vector<CorsHeader>;

// An origin pattern of a wildcard entry: "*" in `prefix` means any start, "*" in `suffix` any end.
struct WildcardRule {
    std::string prefix;
    std::string suffix;

    friend bool operator==(const WildcardRule&, const WildcardRule&) = default;
};

// What the step made of one request.
enum class CorsOutcome {
    notCrossOrigin,  // no "Origin", an empty one, or the request's own origin: nothing added
    refused,         // origin not allowed: nothing added, the request ends with 403
    crossOrigin,     // the normal header set added; the chain goes on
    preflight,  // "OPTIONS": the preflight header set added; the request ends with optionsStatus
};

// The cross-origin step of every handler chain, built once from a policy and only read afterwards,
// so one instance serves all connections without a lock. It keeps what it derives from the policy,
// not the policy.
class CorsHandler {
public:
    // Validates `policy` and derives the header sets, the origin list and the wildcard rules.
    // Throws CorsPolicyError with the validation message, or "only one * is allowed".
    explicit CorsHandler(CorsPolicy policy);

    // The step: adds the CORS headers to a cross-origin request, ends a refused one with 403 and a
    // preflight with optionsStatus(). It never calls advance.
    void handle(RequestContext& context) const;

    // The step without its ending: decides over `request` and writes the header set that applies
    // into `responseHeaders`, replacing those headers' earlier values and leaving others alone.
    // `context` is handed to AllowOriginWithContextFunc and may be null only when that is unset.
    // Allocates nothing for a request without "Origin".
    CorsOutcome apply(const transport::TransportRequest& request,
                      transport::HeaderMap& responseHeaders,
                      RequestContext* context) const;

    // Tests an origin that is not the request's own, in order: all origins, the origin list
    // (exact, case-sensitive), the wildcard rules, AllowOriginFunc, AllowOriginWithContextFunc.
    [[nodiscard]] bool allowsOrigin(std::string_view origin, RequestContext* context) const;

    [[nodiscard]] bool allowsAllOrigins() const noexcept { return allowAllOrigins_; }
    [[nodiscard]] const std::vector<std::string>& origins() const noexcept { return origins_; }
    [[nodiscard]] const std::vector<WildcardRule>& wildcardRules() const noexcept {
        return wildcardRules_;
    }
    [[nodiscard]] const CorsHeaderSet& normalHeaders() const noexcept { return normalHeaders_; }
    [[nodiscard]] const CorsHeaderSet& preflightHeaders() const noexcept {
        return preflightHeaders_;
    }
    [[nodiscard]] int optionsStatus() const noexcept { return optionsStatus_; }

private:
    bool allowAllOrigins_ = false;
    std::vector<std::string> origins_;
    std::vector<WildcardRule> wildcardRules_;
    std::function<bool(std::string_view)> allowOriginFunc_;
    std::function<bool(RequestContext&, std::string_view)> allowOriginWithContextFunc_;
    CorsHeaderSet normalHeaders_;
    CorsHeaderSet preflightHeaders_;
    int optionsStatus_ = 204;
};

// Builds the CORS handler from `policy` for a handler chain. A policy that cannot be built is a
// fatal start-up failure: "panic: " with the message, a trace, exit status 2.
[[nodiscard]] Handler makeCorsHandler(const CorsPolicy& policy);

}  // namespace depot::pipeline
