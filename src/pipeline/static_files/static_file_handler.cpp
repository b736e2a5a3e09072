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

// An open file or directory and its status.
struct OpenedTarget {
    FileHandle handle;
    FileStatus status;
};

// Opens `name` and reads its status: the error of the first that fails.
std::error_code openWithStatus(const FilesOnlyView& files,
                               std::string_view name,
                               OpenedTarget& target) {
    OpenResult opened = files.open(name);
    if (opened.error) {
        return opened.error;
    }
    target.handle = std::move(opened.handle);
    return target.handle.status(target.status);
}

// Directories are named with a final "/" and files without: a request path the other way round is
// redirected to the canonical one. True when it redirected.
bool redirectToCanonical(RequestContext& context, std::string_view path, bool isDirectory) {
    const bool endsInSlash = path.ends_with('/');
    if (isDirectory && !endsInSlash) {
        std::string target(lastSegment(path));
        target += '/';
        redirectRelative(context, std::move(target));
        return true;
    }
    if (!isDirectory && endsInSlash) {
        std::string target = "../";
        target += lastSegment(path);
        redirectRelative(context, std::move(target));
        return true;
    }
    return false;
}

// Opens the "index.html" of the directory `directoryName`. False when it cannot be opened or its
// status read, which is no error: the directory itself is answered.
bool openIndex(const FilesOnlyView& files, std::string_view directoryName, OpenedTarget& index) {
    std::string indexName(directoryName);
    while (!indexName.empty() && indexName.back() == '/') {
        indexName.pop_back();
    }
    indexName += '/';
    indexName += indexFile;
    return !openWithStatus(files, indexName, index);
}

// The listing of a directory read through the FilesOnlyView, which never yields an entry: the
// frame alone. It sets no status, so the 404 the handler recorded goes out with it.
void writeDirectoryListing(ResponseState& response) {
    response.headerMap().set("Content-Type", "text/html; charset=utf-8");
    (void)response.writeBody("<pre>\n</pre>\n");
}

// A directory answers no precondition but If-Modified-Since, and no "Range".
void answerDirectory(RequestContext& context, FileTime modified) {
    ResponseState& response = context.response();
    if (ifModifiedSinceOutcome(context.request().headers, modified) == ConditionOutcome::failed) {
        answerNotModified(response);
        return;
    }
    stampLastModified(response, modified);
    writeDirectoryListing(response);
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
    // Tested before any open, so it applies to whatever "index.html" names.
    if (path.ends_with("/index.html")) {
        redirectRelative(context, "./");
        return;
    }
    const std::string name = support::cleanPath(path);
    OpenedTarget target;
    if (const std::error_code error = openWithStatus(files_, name, target)) {
        sendOpenError(context.response(), error);
        return;
    }
    if (redirectToCanonical(context, path, target.status.isDirectory)) {
        return;
    }
    OpenedTarget index;  // lives to the end of the request, like `target`
    const bool indexFound = target.status.isDirectory && openIndex(files_, name, index);
    OpenedTarget& served = indexFound ? index : target;
    if (served.status.isDirectory) {
        answerDirectory(context, served.status.modified);
        return;
    }
    sendFileContent(context.request(), context.response(), served.status.baseName,
                    served.status.modified, served.status.size, served.handle);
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
