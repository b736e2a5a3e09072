// Validating and compiling the CORS policy, matching origins, and answering preflight and actual
// requests.

#include "pipeline/global_handlers/cors_handler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "pipeline/request_context.hpp"
#include "support/fatal.hpp"
#include "support/text.hpp"
#include "transport/field_syntax.hpp"
#include "transport/header_map.hpp"
#include "transport/transport_request.hpp"

namespace depot::pipeline {
namespace {

constexpr std::array<std::string_view, 2> defaultSchemes = {"http://", "https://"};
constexpr std::array<std::string_view, 4> browserExtensionSchemes = {
    "chrome-extension://", "safari-extension://", "moz-extension://", "ms-browser-extension://"};
constexpr std::array<std::string_view, 2> webSocketSchemes = {"ws://", "wss://"};
constexpr std::array<std::string_view, 1> fileSchemes = {"file://"};

std::vector<std::string> allowedSchemes(const CorsPolicy& policy) {
    std::vector<std::string> schemes(defaultSchemes.begin(), defaultSchemes.end());
    const auto append = [&schemes](const auto& list) {
        schemes.insert(schemes.end(), list.begin(), list.end());
    };
    if (policy.AllowBrowserExtensions) {
        append(browserExtensionSchemes);
    }
    if (policy.AllowWebSockets) {
        append(webSocketSchemes);
    }
    if (policy.AllowFiles) {
        append(fileSchemes);
    }
    append(policy.CustomSchemas);
    return schemes;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += items[i];
    }
    return joined;
}

// Trims ASCII white space, lower-cases ASCII letters and drops repeats, keeping the order of first
// occurrences. An entry that trims to nothing stays, once.
std::vector<std::string> normalize(const std::vector<std::string>& entries) {
    std::vector<std::string> result;
    for (std::string_view entry : entries) {
        entry = support::trimAsciiSpace(entry);
        std::string lowered(entry);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), support::asciiLower);
        if (std::find(result.begin(), result.end(), lowered) == result.end()) {
            result.push_back(std::move(lowered));
        }
    }
    return result;
}

std::vector<std::string> upperCased(std::vector<std::string> entries) {
    for (std::string& entry : entries) {
        std::transform(entry.begin(), entry.end(), entry.begin(), support::asciiUpper);
    }
    return entries;
}

std::vector<std::string> canonicalNames(std::vector<std::string> entries) {
    for (std::string& entry : entries) {
        transport::canonicalizeHeaderName(entry);
    }
    return entries;
}

WildcardRule wildcardRuleOf(const std::string& entry) {
    const std::size_t star = entry.find('*');
    if (entry.find('*', star + 1) != std::string::npos) {
        throw CorsPolicyError("only one * is allowed");
    }
    if (star == 0) {
        return {"*", entry.substr(1)};
    }
    if (star == entry.size() - 1) {
        return {entry.substr(0, star), "*"};
    }
    return {entry.substr(0, star), entry.substr(star + 1)};
}

bool matches(const WildcardRule& rule, std::string_view origin) noexcept {
    if (rule.prefix == "*") {
        return origin.ends_with(rule.suffix);
    }
    if (rule.suffix == "*") {
        return origin.starts_with(rule.prefix);
    }
    // The two ends are tested apart, so they may overlap.
    return origin.starts_with(rule.prefix) && origin.ends_with(rule.suffix);
}

// True when `origin` is "http://" or "https://" followed by exactly `host`.
bool isOwnOrigin(std::string_view origin, std::string_view host) noexcept {
    for (const std::string_view scheme : defaultSchemes) {
        if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
            origin.substr(scheme.size()) == host) {
            return true;
        }
    }
    return false;
}

void copyInto(const CorsHeaderSet& set, transport::HeaderMap& headers) {
    for (const CorsHeader& header : set) {
        headers.remove(header.name);
        for (const std::string& value : header.values) {
            headers.add(header.name, value);
        }
    }
}

}  // namespace

std::optional<std::string> validateCorsPolicy(const CorsPolicy& policy) {
    const bool hasOriginCallback = static_cast<bool>(policy.AllowOriginFunc) ||
                                   static_cast<bool>(policy.AllowOriginWithContextFunc);
    if (policy.AllowAllOrigins && (hasOriginCallback || !policy.AllowOrigins.empty())) {
        return "conflict settings: all origins enabled. AllowOriginFunc or "
               "AllowOriginFuncWithContext or AllowOrigins is not needed";
    }
    if (!policy.AllowAllOrigins && !hasOriginCallback && policy.AllowOrigins.empty()) {
        return "conflict settings: all origins disabled";
    }
    const std::vector<std::string> schemes = allowedSchemes(policy);
    for (const std::string& origin : policy.AllowOrigins) {
        if (origin.find('*') != std::string::npos) {
            continue;
        }
        const bool known = std::any_of(
            schemes.begin(), schemes.end(),
            [&origin](const std::string& scheme) { return origin.starts_with(scheme); });
        if (!known) {
            return "bad origin: origins must contain '*' or include " + join(schemes, ",");
        }
    }
    return std::nullopt;
}

CorsHandler::CorsHandler(CorsPolicy policy) {
    if (std::optional<std::string> message = validateCorsPolicy(policy)) {
        throw CorsPolicyError(*message);
    }
    allowOriginFunc_ = std::move(policy.AllowOriginFunc);
    allowOriginWithContextFunc_ = std::move(policy.AllowOriginWithContextFunc);

    allowAllOrigins_ = policy.AllowAllOrigins ||
                       std::find(policy.AllowOrigins.begin(), policy.AllowOrigins.end(), "*") !=
                           policy.AllowOrigins.end();
    optionsStatus_ = policy.OptionsResponseStatusCode == 0 ? 204 : policy.OptionsResponseStatusCode;
    origins_ = normalize(policy.AllowOrigins);

    if (policy.AllowCredentials) {
        normalHeaders_.push_back({"Access-Control-Allow-Credentials", {"true"}});
        preflightHeaders_.push_back({"Access-Control-Allow-Credentials", {"true"}});
    }
    if (!policy.ExposeHeaders.empty()) {
        normalHeaders_.push_back({"Access-Control-Expose-Headers",
                                  {join(canonicalNames(normalize(policy.ExposeHeaders)), ",")}});
    }
    if (!policy.AllowMethods.empty()) {
        preflightHeaders_.push_back({"Access-Control-Allow-Methods",
                                     {join(upperCased(normalize(policy.AllowMethods)), ",")}});
    }
    if (!policy.AllowHeaders.empty()) {
        preflightHeaders_.push_back({"Access-Control-Allow-Headers",
                                     {join(canonicalNames(normalize(policy.AllowHeaders)), ",")}});
    }
    if (policy.MaxAge > std::chrono::nanoseconds::zero()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(policy.MaxAge);
        preflightHeaders_.push_back({"Access-Control-Max-Age", {std::to_string(seconds.count())}});
    }
    if (policy.AllowPrivateNetwork) {
        preflightHeaders_.push_back({"Access-Control-Allow-Private-Network", {"true"}});
    }
    if (allowAllOrigins_) {
        normalHeaders_.push_back({"Access-Control-Allow-Origin", {"*"}});
        preflightHeaders_.push_back({"Access-Control-Allow-Origin", {"*"}});
    } else {
        // The answer depends on the request's origin (and, for a preflight, on what it asks
        // for), so caches must key on them (RFC 9110 12.5.5).
        normalHeaders_.push_back({"Vary", {"Origin"}});
        preflightHeaders_.push_back(
            {"Vary",
             {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}});
    }

    if (policy.AllowWildcard) {
        for (const std::string& origin : policy.AllowOrigins) {
            if (origin.find('*') != std::string::npos) {
                wildcardRules_.push_back(wildcardRuleOf(origin));
            }
        }
    }
}

bool CorsHandler::allowsOrigin(std::string_view origin, RequestContext* context) const {
    if (allowAllOrigins_) {
        return true;
    }
    if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) {
        return true;
    }
    for (const WildcardRule& rule : wildcardRules_) {
        if (matches(rule, origin)) {
            return true;
        }
    }
    if (allowOriginFunc_ && allowOriginFunc_(origin)) {
        return true;
    }
    return allowOriginWithContextFunc_ && allowOriginWithContextFunc_(*context, origin);
}

CorsOutcome CorsHandler::apply(const transport::TransportRequest& request,
                               transport::HeaderMap& responseHeaders,
                               RequestContext* context) const {
    const std::string_view origin = request.headers.get("Origin");
    if (origin.empty() || isOwnOrigin(origin, request.host)) {
        return CorsOutcome::notCrossOrigin;
    }
    if (!allowsOrigin(origin, context)) {
        return CorsOutcome::refused;
    }
    // A preflight is known by its method alone; Access-Control-Request-* are not read.
    const bool preflight = request.method == "OPTIONS";
    copyInto(preflight ? preflightHeaders_ : normalHeaders_, responseHeaders);
    if (!allowAllOrigins_) {
        responseHeaders.set("Access-Control-Allow-Origin", origin);
    }
    return preflight ? CorsOutcome::preflight : CorsOutcome::crossOrigin;
}

void CorsHandler::handle(RequestContext& context) const {
    switch (apply(context.request(), context.response().headerMap(), &context)) {
        case CorsOutcome::notCrossOrigin:
        case CorsOutcome::crossOrigin:
            return;
        case CorsOutcome::refused:
            context.haltWithStatus(403);
            return;
        case CorsOutcome::preflight:
            // Last, so that the committed head carries every header set above.
            context.haltWithStatus(optionsStatus_);
            return;
    }
}

Handler makeCorsHandler(const CorsPolicy& policy) {
    std::shared_ptr<const CorsHandler> handler;
    try {
        handler = std::make_shared<const CorsHandler>(policy);
    } catch (const CorsPolicyError& error) {
        support::panicAtStartup(error.what());
    }
    // Chains copy their handlers; the shared instance keeps one copy of the derived state.
    return Handler{[handler](RequestContext& context) { handler->handle(context); },
                   "depot::pipeline::CorsHandler::handle"};
}

}  // namespace depot::pipeline
