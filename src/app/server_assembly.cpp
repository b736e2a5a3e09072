#include "app/server_assembly.hpp"

#include "app/settings.hpp"
#include "pipeline/access_logger.hpp"
#include "pipeline/cors_handler.hpp"
#include "pipeline/recovery_handler.hpp"

namespace depot::app {

pipeline::CorsPolicy fixedCorsPolicy();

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
    return policy;
}

}  // namespace depot::app
