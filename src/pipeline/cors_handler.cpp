#include "pipeline/cors_handler.hpp"

#include "pipeline/request_context.hpp"

namespace depot::pipeline {

// Stand-in until the policy exists: passes the request on without CORS headers.
Handler makeCorsHandler(const CorsPolicy& /*policy*/) {
    return Handler{[](RequestContext& /*context*/) {}, "depot::pipeline::CorsHandler"};
}

}  // namespace depot::pipeline
