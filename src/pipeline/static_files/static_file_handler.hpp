#pragma once

// The static file handler, the last step of the static route: from the request path to a file, a
// redirect or a 404.

#include <string>
#include <string_view>

#include "pipeline/handler.hpp"
#include "pipeline/static_files/rooted_file_system.hpp"

namespace depot::pipeline {

class RequestContext;

// Serves the files below a root directory for the static route: 404 for anything that cannot be
// opened, redirects to canonical paths (directories end in "/", files do not, ".../index.html"
// goes to its directory), a directory through its "index.html", and never a directory's entries.
// Nothing is cached: every request opens its files anew and closes them before it ends.
class StaticFileHandler {
public:
    // `root` is taken relative to the working directory; `mountPrefix` is the absolute URL prefix
    // stripped from request paths; a target that cannot be opened switches the request to
    // `notFoundHandlers`, which must outlive the handler. Opens nothing, so it cannot fail.
    StaticFileHandler(std::string root,
                      std::string mountPrefix,
                      const HandlerChain& notFoundHandlers);

    void serve(RequestContext& context) const;

    // The name the route listing shows.
    static constexpr std::string_view displayName = "depot::pipeline::StaticFileHandler::serve";

private:
    // The file layer: `path` is the decoded request path without the mount prefix, not cleaned.
    void servePath(RequestContext& context, std::string_view path) const;

    FilesOnlyView files_;
    std::string mountPrefix_;
    const HandlerChain* notFoundHandlers_;
};

// The handler for the chain, sharing one StaticFileHandler.
[[nodiscard]] Handler makeStaticFileHandler(std::string root,
                                            std::string mountPrefix,
                                            const HandlerChain& notFoundHandlers);

// `path` with `mountPrefix` removed once from its front, then with "/" put in front unless it
// already begins with one (for the prefix "/": "/a/b.html" stays, "//x" becomes "/x").
[[nodiscard]] std::string removeMountPrefix(std::string_view path, std::string_view mountPrefix);

// The answer to a failed open or status read of the file layer: 404 "404 page not found" for a
// missing file, 403 "403 Forbidden" for a refused one, 500 "500 Internal Server Error" otherwise.
struct OpenErrorAnswer {
    int status = 0;
    std::string_view text;
};
[[nodiscard]] OpenErrorAnswer answerForOpenError(std::error_code error) noexcept;

}  // namespace depot::pipeline
