// Mapping request paths to files: canonical redirects, index files, and the not-found chain.

#include "pipeline/static_files/static_file_handler.hpp"

#include <memory>
#include <utility>

#include "pipeline/request_context.hpp"
#include "pipeline/static_files/conditional_request.hpp"
#include "pipeline/static_files/file_content.hpp"
#include "support/path_cleaning.hpp"
#include "transport/transport_request.hpp"

namespace depot::pipeline {
namespace {

constexpr std::string_view indexFile = "index.html";

// The text after the path's last "/" once trailing "/" are removed; "/" for a path of "/" only.
std::string_view lastSegment(std::string_view path) noexcept {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return "/";
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A 301 to `target` taken relative to the request URL, keeping the query.
void redirectRelative(RequestContext& context, std::string target) {
    const std::string& query = context.request().rawQuery;
    if (!query.empty()) {
        target += '?';
        target += query;
    }
    context.response().headerMap().set("Location", target);
    context.response().setStatus(301);
}

void sendOpenError(ResponseState& response, std::error_code error) {
    const OpenErrorAnswer answer = answerForOpenError(error);
    sendPlainTextError(response, answer.text, answer.status);
}

// The listing of a directory read through the FilesOnlyView, which never yields an entry: the
// frame alone. It sets no status, so the 404 the handler recorded goes out with it.
void writeDirectoryListing(ResponseState& response) {
    response.headerMap().set("Content-Type", "text/html; charset=utf-8");
    (void)response.writeBody("<pre>\n</pre>\n");
}

}  // namespace

StaticFileHandler::StaticFileHandler(std::string root,
                                     std::string mountPrefix,
                                     const HandlerChain& notFoundHandlers)
    : files_(RootedFileSystem(root)),
      mountPrefix_(std::move(mountPrefix)),
      notFoundHandlers_(&notFoundHandlers) {}

void StaticFileHandler::serve(RequestContext& context) const {
    ResponseState& response = context.response();
    // Every later status of the file layer replaces this; an answer that sets none goes out as 404.
    response.setStatus(404);
    {
        const OpenResult probe = files_.open(context.routeParam("filepath"));
        if (probe.error) {
            // Whatever the reason, an unopenable target is "not found", and the reason stays
            // unsaid.
            response.setStatus(404);
            context.restartChain(*notFoundHandlers_);
            return;
        }
    }  // the probe's handle closes here, before the file layer opens the name again
    servePath(context, removeMountPrefix(context.request().path, mountPrefix_));
}

void StaticFileHandler::servePath(RequestContext& context, std::string_view path) const {
    ResponseState& response = context.response();
    // Tested before any open, so it applies to whatever "index.html" names.
    if (path.ends_with("/index.html")) {
        redirectRelative(context, "./");
        return;
    }

    const std::string name = support::cleanPath(path);
    OpenResult opened = files_.open(name);
    if (opened.error) {
        sendOpenError(response, opened.error);
        return;
    }
    FileStatus status;
    if (const std::error_code error = opened.handle.status(status)) {
        sendOpenError(response, error);
        return;
    }

    const bool endsInSlash = path.ends_with('/');
    if (status.isDirectory && !endsInSlash) {
        std::string target(lastSegment(path));
        target += '/';
        redirectRelative(context, std::move(target));
        return;
    }
    if (!status.isDirectory && endsInSlash) {
        std::string target = "../";
        target += lastSegment(path);
        redirectRelative(context, std::move(target));
        return;
    }

    FileHandle* file = &opened.handle;
    OpenResult index;  // lives to the end of the request, like `opened`
    if (status.isDirectory) {
        std::string indexName(name);
        while (!indexName.empty() && indexName.back() == '/') {
            indexName.pop_back();
        }
        indexName += '/';
        indexName += indexFile;
        index = files_.open(indexName);
        FileStatus indexStatus;
        // An index that cannot be opened or read is no error: the directory stays.
        if (!index.error && !index.handle.status(indexStatus)) {
            status = std::move(indexStatus);
            file = &index.handle;
        }
    }

    const transport::TransportRequest& request = context.request();
    if (status.isDirectory) {
        // A directory answers no precondition but If-Modified-Since, and no "Range".
        if (ifModifiedSinceOutcome(request.headers, status.modified) == ConditionOutcome::failed) {
            answerNotModified(response);
            return;
        }
        stampLastModified(response, status.modified);
        writeDirectoryListing(response);
        return;
    }
    sendFileContent(request, response, status.baseName, status.modified, status.size, *file);
}

std::string removeMountPrefix(std::string_view path, std::string_view mountPrefix) {
    if (path.starts_with(mountPrefix)) {
        path.remove_prefix(mountPrefix.size());
    }
    std::string result;
    result.reserve(path.size() + 1);
    if (!path.starts_with('/')) {
        result.push_back('/');
    }
    result.append(path);
    return result;
}

OpenErrorAnswer answerForOpenError(std::error_code error) noexcept {
    if (meansNotFound(error)) {
        return {404, "404 page not found"};
    }
    if (meansPermissionDenied(error)) {
        return {403, "403 Forbidden"};
    }
    return {500, "500 Internal Server Error"};
}

Handler makeStaticFileHandler(std::string root,
                              std::string mountPrefix,
                              const HandlerChain& notFoundHandlers) {
    auto handler = std::make_shared<const StaticFileHandler>(
        std::move(root), std::move(mountPrefix), notFoundHandlers);
    return Handler{[handler](RequestContext& context) { handler->serve(context); },
                   std::string(StaticFileHandler::displayName)};
}

}  // namespace depot::pipeline
