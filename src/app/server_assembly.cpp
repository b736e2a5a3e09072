// The global handlers and the static mount in their order, and the program's fixed CORS policy.

#include "app/server_assembly.hpp"

#include <chrono>

#include "app/settings.hpp"
#include "pipeline/global_handlers/access_logger.hpp"
#include "pipeline/global_handlers/cors_handler.hpp"
#include "pipeline/global_handlers/recovery_handler.hpp"

namespace depot::app {

std::unique_ptr<pipeline::Router> assembleRouter(std::string_view staticRoot) {
    auto router = std::make_unique<pipeline::Router>();
    router->attachGlobalHandlers({pipeline::makeAccessLogger(), pipeline::makeRecoveryHandler()});
    // The CORS handler goes in before the static root is mounted: a route keeps the global handlers
    // as they stand when it is registered.
    router->attachGlobalHandlers({pipeline::makeCorsHandler(fixedCorsPolicy())});
    router->mountStatic(StaticPrefix, staticRoot);
    return router;
}

pipeline::CorsPolicy fixedCorsPolicy() {
    pipeline::CorsPolicy policy;
    policy.AllowAllOrigins = true;
    policy.AllowMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    policy.AllowHeaders = {"Origin", "Content-Type", "Accept"};
    policy.ExposeHeaders = {"Content-Length"};
    policy.AllowCredentials = true;
    // Nanoseconds, not seconds: preflight answers announce a maximum age of "0".
    policy.MaxAge = std::chrono::nanoseconds(3600);
    return policy;
}

}  // namespace depot::app
