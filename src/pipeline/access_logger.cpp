#include "pipeline/access_logger.hpp"

#include "pipeline/request_context.hpp"

namespace depot::pipeline {

// Stand-in until the log line exists: passes the request on.
Handler makeAccessLogger() {
    return Handler{[](RequestContext& context) { context.advance(); }, "depot::pipeline::AccessLogger"};
}

}  // namespace depot::pipeline
