#pragma once

// The request target split into scheme, authority, path and query, percent-decoded, and a path
// escaped again.

#include <string>
#include <string_view>

namespace depot::transport {

// The parts of a request target (RFC 9112 3.2) that the server uses.
struct RequestTarget {
    std::string scheme;     // lower case; empty for the origin and asterisk forms
    std::string authority;  // as received without userinfo, for an absolute-form target with "//"
    std::string host;       // the authority's host and port, percent-decoded
    std::string path;       // percent-decoded; "*" for the asterisk form
    std::string rawPath;    // as received, only when it differs from path's standard encoding
    std::string rawQuery;   // everything after the first "?"
};

// Parses `target` as a request target: "*", an origin-form path, or an absolute URI (with
// `authorityForm`, the CONNECT form: a bare authority). Returns false for a malformed target: a
// control byte, a bad percent-escape, an invalid authority, or a relative reference.
[[nodiscard]] bool parseRequestTarget(std::string_view target,
                                      bool authorityForm,
                                      RequestTarget& out);

// `path` in its standard encoding: letters, digits and -_.~$&+,/:;=@ stay, every other byte
// becomes "%" and two upper-case hex digits.
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace depot::transport
