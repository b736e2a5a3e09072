#pragma once

#include <string>
#include <string_view>

#include "pipeline/handler.hpp"

namespace depot::pipeline {

class RequestContext;

// Serves the files below a root directory for the static route.
class StaticFileHandler {
public:
    // `root` is taken relative to the working directory; `mountPrefix` is the absolute URL prefix
    // stripped from request paths. Opens nothing, so it cannot fail.
    StaticFileHandler(std::string root, std::string mountPrefix);

    void serve(RequestContext& context) const;

    // The name the route listing shows.
    static constexpr std::string_view displayName = "depot::pipeline::StaticFileHandler::serve";

private:
    std::string root_;
    std::string mountPrefix_;
};

// The handler for the chain, sharing one StaticFileHandler.
[[nodiscard]] Handler makeStaticFileHandler(std::string root, std::string mountPrefix);

}  // namespace depot::pipeline
