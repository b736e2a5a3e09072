// Cleaning a path segment by segment.

#include "support/path_cleaning.hpp"

namespace depot::support {
namespace {

// True when cleaning would give `path` back unchanged: it has no empty, "." or ".." element and
// no trailing "/", or it is the root alone.
bool isClean(std::string_view path) noexcept {
    if (path == "/") {
        return true;
    }
    if (path.empty() || path.back() == '/') {
        return false;
    }
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view element = path.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

std::string cleanPath(std::string_view path) {
    // Request paths are mostly clean already.
    if (isClean(path)) {
        return std::string(path);
    }
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted) {
        out.push_back('/');
    }
    // `floor` is where ".." must stop: after the root, or after the leading ".." of a relative
    // path.
    std::size_t floor = out.size();
    std::size_t i = rooted ? 1 : 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(i, end - i);
        i = end;
        if (segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (out.size() > floor) {
                // Drop the last segment together with the "/" in front of it.
                std::size_t cut = out.size();
                while (cut > floor && out[cut - 1] != '/') {
                    --cut;
                }
                out.resize(cut > floor ? cut - 1 : floor);
            } else if (!rooted) {
                if (!out.empty()) {
                    out.push_back('/');
                }
                out += "..";
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1U : 0U)) {
            out.push_back('/');
        }
        out += segment;
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string joinPaths(std::string_view base, std::string_view relative) {
    if (relative.empty()) {
        return std::string(base);
    }
    std::string joined(base);
    joined += '/';
    joined += relative;
    std::string cleaned = cleanPath(joined);
    if (relative.back() == '/' && cleaned.back() != '/') {
        cleaned.push_back('/');
    }
    return cleaned;
}

}  // namespace depot::support
