// Fuzzes path confinement: whatever name a request gives, its host path is the root itself or
// lies below it, with no ".." left to climb out, and is the root and the name joined and cleaned.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/static_files/rooted_file_system.hpp"
#include "support/path_cleaning.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool hasDotDotSegment(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(at, end - at) == "..") {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// `hostPath` for the cleaned root `root`: the root, or root + "/" + a relative part without "..".
void requireInside(std::string_view root, std::string_view hostPath) {
    if (hostPath == root) {
        return;
    }
    std::string_view below = hostPath;
    if (root == ".") {
        require(!below.starts_with('/'));
    } else {
        require(below.starts_with(root));
        below.remove_prefix(root.size());
        if (root != "/") {
            require(below.starts_with('/'));
            below.remove_prefix(1);
        }
    }
    require(!below.empty() && !below.starts_with('/') && !below.ends_with('/'));
    require(!hasDotDotSegment(below));
    require(below.find("//") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using depot::pipeline::RootedFileSystem;
    using depot::support::cleanPath;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const struct {
        std::string_view root;
        std::string_view cleaned;
    } roots[] = {
        {"./web", "web"}, {"", "."}, {"/srv/www/", "/srv/www"}, {"/", "/"}, {"../up", "../up"}};
    for (const auto& root : roots) {
        const std::string hostPath = RootedFileSystem(root.root).hostPath(name);
        requireInside(root.cleaned, hostPath);
        // The join takes shortcuts; it must give what cleaning the whole joined text gives (an
        // empty root stands for ".").
        const std::string given(root.root.empty() ? "." : root.root);
        require(hostPath == cleanPath(given + cleanPath("/" + std::string(name))));
    }
    return 0;
}
