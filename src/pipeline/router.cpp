// Route registration and lookup, the default 404 through the not-found chain, the trailing-slash
// redirect and the context pool.

#include "pipeline/router.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "event/reactor.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/static_files/static_file_handler.hpp"
#include "support/diagnostics.hpp"
#include "support/fatal.hpp"
#include "support/path_cleaning.hpp"
#include "support/text.hpp"
#include "transport/connection_server.hpp"
#include "transport/request_target.hpp"
#include "transport/status_text.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::pipeline {
namespace {

constexpr std::string_view default404Body = "404 page not found";

// Every byte of 0x80 and above as "%" and two lower-case hex digits.
std::string hexEscapeNonAscii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(support::lowerHexDigits[byte >> 4]);
        out.push_back(support::lowerHexDigits[byte & 0xF]);
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The idle contexts of one thread. A request takes its context and gives it back on its
// connection's thread, so a pool per thread needs no lock on the request's path. A pool serves one
// router at a time: a thread that goes on to serve another router (tests make many) drops the
// contexts of the one before, which may be gone.
struct ContextPool {
    // Idle contexts kept by an idle loop, as many as the transport keeps workspaces: they serve all
    // the requests of a loop turn. A busy loop keeps as many as it had requests in flight at once,
    // and those go back to the allocator once it is idle (event::Reactor::keptForLoad).
    static constexpr std::size_t kept = 2;

    std::uint64_t routerKey = 0;
    std::vector<std::unique_ptr<RequestContext>> idle;
};

ContextPool& threadContextPool() noexcept {
    thread_local ContextPool pool;
    return pool;
}

ContextPool& threadContextPool(std::uint64_t routerKey) {
    ContextPool& pool = threadContextPool();
    if (pool.routerKey != routerKey) {
        pool.idle.clear();
        pool.routerKey = routerKey;
    }
    return pool;
}

std::uint64_t nextPoolKey() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::size_t countParams(std::string_view pattern) {
    return static_cast<std::size_t>(
        std::count_if(pattern.begin(), pattern.end(), [](char c) { return c == ':' || c == '*'; }));
}

// The request path behind the prefix that a proxy in front names in X-Forwarded-Prefix. Of the
// cleaned prefix only letters, digits, "-" and single "/" are kept, so that a forged value can
// neither point the redirect at another host ("//elsewhere") nor put other syntax into Location.
std::string forwardedPath(const transport::TransportRequest& request) {
    const std::string prefix = support::cleanPath(request.headers.get("X-Forwarded-Prefix"));
    if (prefix == ".") {
        return request.path;  // no prefix
    }
    std::string safe;
    for (const char c : prefix) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '/' || c == '-';
        if (keep && !(c == '/' && !safe.empty() && safe.back() == '/')) {
            safe.push_back(c);
        }
    }
    return safe + "/" + request.path;
}

// `path` with its final "/" removed, or with one added when it has none or is "/" alone.
std::string toggleTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    } else {
        path += '/';
    }
    return path;
}

// The Location of the redirect: the scheme and authority of an absolute-form target, the request
// path escaped, and the query as received.
std::string redirectTarget(const transport::TransportRequest& request) {
    std::string target;
    if (!request.urlScheme.empty()) {
        target += request.urlScheme;
        target += ':';
    }
    if (!request.urlScheme.empty() || !request.urlAuthority.empty()) {
        target += "//";
        target += request.urlAuthority;
    }
    std::string escaped;
    transport::appendEscapedPath(escaped, request.path);
    if (!escaped.empty() && escaped.front() != '/' && !request.urlAuthority.empty()) {
        target += '/';
    }
    target += escaped;
    if (!request.rawQuery.empty()) {
        target += '?';
        target += request.rawQuery;
    }
    return target;
}

// The redirect answer. Unless a Content-Type is already set, GET and HEAD are told the answer is
// HTML, and GET gets the short page that links the target.
void writeRedirect(RequestContext& context, int status, std::string_view target) {
    const std::string& method = context.request().method;
    ResponseState& response = context.response();
    transport::HeaderMap& headers = response.headerMap();
    const bool hadType = headers.has("Content-Type");
    headers.set("Location", hexEscapeNonAscii(target));
    if (!hadType && (method == "GET" || method == "HEAD")) {
        headers.set("Content-Type", "text/html; charset=utf-8");
    }
    response.setStatus(status);
    if (!hadType && method == "GET") {
        std::string body = "<a href=\"" + htmlEscape(target) + "\">";
        body += transport::reasonPhrase(status);
        body += "</a>.\n\n";
        response.writeBody(body);
    }
    response.commitHeader();
}

}  // namespace

Router::Router() : poolKey_(nextPoolKey()) {
    support::printStartupWarnings();
}

Router::~Router() = default;

void Router::attachGlobalHandlers(const std::vector<Handler>& handlers) {
    if (globalHandlers_.size() + handlers.size() >= static_cast<std::size_t>(maxChainLength) + 1) {
        support::panicAtStartup("too many handlers");
    }
    globalHandlers_.insert(globalHandlers_.end(), handlers.begin(), handlers.end());
    notFoundChain_ = globalHandlers_;
    notFoundChain_.insert(notFoundChain_.end(), notFoundHandlers_.begin(), notFoundHandlers_.end());
}

void Router::registerRoute(std::string_view method,
                           std::string_view pattern,
                           const std::vector<Handler>& handlers) {
    const std::string absolute = support::joinPaths("/", pattern);
    if (globalHandlers_.size() + handlers.size() >= static_cast<std::size_t>(maxChainLength) + 1) {
        support::panicAtStartup("too many handlers");
    }
    HandlerChain chain = globalHandlers_;
    chain.insert(chain.end(), handlers.begin(), handlers.end());
    if (absolute.empty() || absolute.front() != '/') {
        support::panicAtStartup("path must begin with '/'");
    }
    if (method.empty()) {
        support::panicAtStartup("HTTP method can not be empty");
    }
    if (chain.empty()) {
        support::panicAtStartup("there must be at least one handler");
    }
    support::printRouteLine(method, absolute, chain.back().displayName, chain.size());

    // Only catch-all patterns ("/prefix/*name") are routed here: the program registers nothing
    // else.
    Route route;
    route.method.assign(method);
    route.pattern = absolute;
    const std::size_t star = absolute.find('*');
    if (star == std::string::npos || star == 0 || absolute[star - 1] != '/') {
        support::panicAtStartup("only catch-all patterns such as /*filepath are supported: " +
                                absolute);
    }
    route.prefix = absolute.substr(0, star);
    route.paramName = absolute.substr(star + 1);
    route.chain = std::move(chain);
    maxParams_ = std::max(maxParams_, countParams(absolute));
    routes_.push_back(std::move(route));
}

void Router::mountStatic(std::string_view prefix, std::string_view root) {
    if (prefix.find(':') != std::string_view::npos || prefix.find('*') != std::string_view::npos) {
        support::panicAtStartup("URL parameters can not be used when serving a static folder");
    }
    const std::string absolutePrefix = support::joinPaths("/", prefix);
    const Handler handler =
        makeStaticFileHandler(std::string(root), absolutePrefix, notFoundHandlers_);
    const std::string pattern = support::joinPaths(prefix, "/*filepath");
    registerRoute("GET", pattern, {handler});
    registerRoute("HEAD", pattern, {handler});
}

std::error_code Router::start(std::string_view address) {
    support::printDiagnostic("Listening and serving HTTP on " + std::string(address) + "\n");
    transport::ConnectionServer server(*this);
    const transport::ServerError failure = server.run(address);
    startErrorText_ = failure.text;
    support::printStartError(failure.text);
    return failure.code;
}

std::unique_ptr<RequestContext> Router::takeContext() {
    ContextPool& pool = threadContextPool(poolKey_);
    if (pool.idle.empty()) {
        return std::make_unique<RequestContext>(*this);
    }
    std::unique_ptr<RequestContext> context = std::move(pool.idle.back());
    pool.idle.pop_back();
    return context;
}

void Router::returnContext(std::unique_ptr<RequestContext> context) noexcept {
    ContextPool& pool = threadContextPool(poolKey_);
    const std::size_t kept = event::Reactor::keptForLoad(ContextPool::kept);
    // The pool's storage is taken before it is needed, so that giving back never allocates; while
    // the memory for it cannot be had, the context is freed instead. A pool that grows has its
    // loop cut it back once idle (registered once; growing is rare).
    if (pool.idle.capacity() < kept) {
        try {
            pool.idle.reserve(kept);
        } catch (const std::bad_alloc&) {
            return;
        }
        event::Reactor::trimWhenIdle([]() noexcept {
            std::vector<std::unique_ptr<RequestContext>>& idle = threadContextPool().idle;
            idle.erase(idle.begin() +
                           static_cast<std::ptrdiff_t>(std::min(idle.size(), ContextPool::kept)),
                       idle.end());
        });
    }
    if (pool.idle.size() < kept) {
        context->releaseGrownStorage();
        pool.idle.push_back(std::move(context));
    }
}

void Router::dispatch(transport::TransportRequest& request,
                      transport::TransportResponse& response) {
    std::unique_ptr<RequestContext> context = takeContext();
    context->reset(request, response);
    route(*context);
    // A failure that escapes the chain leaves the context to be freed with the stack, not pooled.
    returnContext(std::move(context));
}

void Router::route(RequestContext& context) {
    transport::TransportRequest& request = context.request();
    const std::string_view path = request.path;
    for (const Route& candidate : routes_) {
        if (candidate.method != request.method) {
            continue;
        }
        if (path.starts_with(candidate.prefix)) {
            context.setRouteParam(candidate.paramName, path.substr(candidate.prefix.size() - 1));
            context.restartChain(candidate.chain);
            context.advance();
            context.response().commitHeader();
            return;
        }
        // A path equal to the prefix without its final "/" would match with one.
        const bool trailingSlashWouldMatch =
            path == std::string_view(candidate.prefix).substr(0, candidate.prefix.size() - 1);
        if (request.method != "CONNECT" && path != "/" && trailingSlashWouldMatch &&
            RedirectTrailingSlash) {
            redirectWithSlash(context);
            return;
        }
        break;
    }
    serveDefaultError(context, 404, default404Body);
}

void Router::serveDefaultError(RequestContext& context, int status, std::string_view body) {
    context.restartChain(notFoundChain_);
    ResponseState& response = context.response();
    // Recorded before any handler runs, so that every handler (the access log among them) sees it.
    response.setStatus(status);
    context.advance();
    if (response.isWritten()) {
        return;
    }
    if (response.status() == status) {
        response.headerMap().set("Content-Type", "text/plain");
        const transport::WriteResult result = response.writeBody(body);
        if (result.error) {
            support::printDiagnostic("cannot write message to writer during serve error: " +
                                     result.error.message());
        }
        return;
    }
    response.commitHeader();
}

void Router::redirectWithSlash(RequestContext& context) {
    transport::TransportRequest& request = context.request();
    request.path = toggleTrailingSlash(forwardedPath(request));
    const std::string target = redirectTarget(request);
    // After a 301 a client may repeat a request of another method as a GET; a 307 keeps it.
    const int status = request.method == "GET" ? 301 : 307;
    support::printDiagnostic("redirecting request " + std::to_string(status) + ": " + request.path +
                             " --> " + target);
    writeRedirect(context, status, target);
}

}  // namespace depot::pipeline
