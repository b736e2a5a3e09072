/*
 * Wraps a root directory and URL prefix in a chain handler that passes its requests on to the
 * router's not-found handlers.
 */
#include "pipeline/static_file_handler.hpp"

#include <memory>
#include <utility>

#include "pipeline/request_context.hpp"
#include "pipeline/router.hpp"

namespace depot::pipeline {

StaticFileHandler::StaticFileHandler(std::string root, std::string mountPrefix)
    : root_(std::move(root)), mountPrefix_(std::move(mountPrefix)) {}

// Stand-in until file serving exists: every request is "not found".
void StaticFileHandler::serve(RequestContext& context) const {
    // Set before the restart, so the not-found handlers begin with the status already 404.
    context.response().setStatus(404);
    context.restartChain(context.router().notFoundHandlers());
}

Handler makeStaticFileHandler(std::string root, std::string mountPrefix) {
    auto handler = std::make_shared<const StaticFileHandler>(std::move(root), std::move(mountPrefix));
    // The lambda holds a shared pointer, so copies of the Handler share one object, which lives
    // until the last copy is gone.
    return Handler{[handler](RequestContext& context) { handler->serve(context); },
                   std::string(StaticFileHandler::displayName)};
}

}  // namespace depot::pipeline
