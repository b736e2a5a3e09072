#pragma once

// The cross-origin settings that the CORS handler is built from.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace depot::pipeline {

class RequestContext;

// The cross-origin settings: a plain value from which a CorsHandler is built once at start-up.
// Every field starts at its zero value (false, empty, unset, 0). AllowBrowserExtensions,
// CustomSchemas, AllowWebSockets and AllowFiles only widen the schemes that validation accepts for
// AllowOrigins entries; no request reads them.
struct CorsPolicy {
    // Every origin is allowed and answers carry "Access-Control-Allow-Origin: *".
    bool AllowAllOrigins = false;
    // Allowed origins. An entry that is exactly "*" allows every origin; with AllowWildcard an
    // entry may hold one "*" as a wildcard.
    std::vector<std::string> AllowOrigins;
    // Asked about an origin that neither the list nor a wildcard rule allows. Called concurrently.
    std::function<bool(std::string_view origin)> AllowOriginFunc;
    // Asked last, when every earlier test said no. Called concurrently.
    std::function<bool(RequestContext& context, std::string_view origin)>
        AllowOriginWithContextFunc;
    // Announced in "Access-Control-Allow-Methods", upper-cased.
    std::vector<std::string> AllowMethods;
    // Preflight answers carry "Access-Control-Allow-Private-Network: true".
    bool AllowPrivateNetwork = false;
    // Announced in "Access-Control-Allow-Headers".
    std::vector<std::string> AllowHeaders;
    // Every cross-origin answer carries "Access-Control-Allow-Credentials: true".
    bool AllowCredentials = false;
    // Announced in "Access-Control-Expose-Headers" on answers other than preflights.
    std::vector<std::string> ExposeHeaders;
    // Sent as whole seconds, truncated, in "Access-Control-Max-Age" when above zero.
    std::chrono::nanoseconds MaxAge{0};
    // AllowOrigins entries that contain "*" become wildcard rules.
    bool AllowWildcard = false;
    bool AllowBrowserExtensions = false;
    // Further scheme prefixes, such as "app://", accepted for AllowOrigins entries.
    std::vector<std::string> CustomSchemas;
    bool AllowWebSockets = false;
    bool AllowFiles = false;
    // Status of a preflight answer; 0 means 204. Any other value is used unchanged.
    int OptionsResponseStatusCode = 0;
};

}  // namespace depot::pipeline
