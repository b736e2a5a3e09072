#pragma once

// The pipeline's entry for every request: route lookup, the handler chain, the default 404 and the
// trailing-slash redirect.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pipeline/client_address.hpp"
#include "pipeline/handler.hpp"
#include "transport/request_handler.hpp"

namespace depot::pipeline {

class RequestContext;

// The request handler of the server: routes each request to its handler chain, answers requests
// without a route (404) and performs the trailing-slash redirect. Assembly (attachGlobalHandlers,
// registerRoute, mountStatic) happens on one thread before start; afterwards the router is only
// read, and each thread keeps its own pool of idle contexts.
class Router final : public transport::RequestHandler {
public:
    Router();
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Settings, at the values the program runs with (assembly changes none). The router reads
    // RedirectTrailingSlash and the three of the client address (ForwardedByClientIP,
    // RemoteIPHeaders, trustedProxies). The other five are never read: at these values the
    // behaviour they govern (fixed-path redirects, 405 answers, routing on the escaped path and
    // unescaping its parameters, removing repeated slashes) is off, and not implemented.
    bool RedirectTrailingSlash = true;
    bool RedirectFixedPath = false;
    bool HandleMethodNotAllowed = false;
    bool ForwardedByClientIP = true;
    std::vector<std::string> RemoteIPHeaders = {"X-Forwarded-For", "X-Real-IP"};
    std::vector<IpNetwork> trustedProxies;
    bool UseRawPath = false;
    bool UnescapePathValues = true;
    bool RemoveExtraSlash = false;

    // Appends global handlers and rebuilds the not-found chain. Fatal ("too many handlers") when
    // the chain would pass maxChainLength.
    void attachGlobalHandlers(const std::vector<Handler>& handlers);
    // Enters (method, pattern) with a copy of the current global handlers followed by `handlers`.
    // Fatal for an over-long chain, a pattern not beginning with "/", an empty method or an empty
    // chain. Prints the route line in debug mode.
    void registerRoute(std::string_view method,
                       std::string_view pattern,
                       const std::vector<Handler>& handlers);
    // Mounts the directory `root` under `prefix` for "GET" and "HEAD".
    void mountStatic(std::string_view prefix, std::string_view root);

    // Serves on `address` until the listener fails; returns the failure (after printing it in
    // debug mode).
    std::error_code start(std::string_view address);
    // The text of the error that start returned.
    [[nodiscard]] const std::string& startErrorText() const noexcept { return startErrorText_; }

    void dispatch(transport::TransportRequest& request,
                  transport::TransportResponse& response) override;

    [[nodiscard]] const HandlerChain& notFoundHandlers() const noexcept {
        return notFoundHandlers_;
    }
    [[nodiscard]] const HandlerChain& globalHandlers() const noexcept { return globalHandlers_; }
    // The most parameters any registered pattern has (":" and "*" each start one).
    [[nodiscard]] std::size_t maxParams() const noexcept { return maxParams_; }

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::string prefix;     // the fixed part of a catch-all pattern, ending in "/"
        std::string paramName;  // the catch-all parameter's name
        HandlerChain chain;
    };

    void route(RequestContext& context);
    void serveDefaultError(RequestContext& context, int status, std::string_view body);
    void redirectWithSlash(RequestContext& context);
    std::unique_ptr<RequestContext> takeContext();
    void returnContext(std::unique_ptr<RequestContext> context) noexcept;

    std::vector<Route> routes_;
    HandlerChain globalHandlers_;
    HandlerChain notFoundHandlers_;
    HandlerChain notFoundChain_;
    std::size_t maxParams_ = 0;
    std::string startErrorText_;

    // Tells this router's pooled contexts from those of a router that lived before it.
    const std::uint64_t poolKey_;
};

}  // namespace depot::pipeline
