#pragma once

// The answer that carries a file's content: preconditions, media type, then the whole file, its
// ranges or a 416.

#include <cstdint>
#include <string_view>

#include "pipeline/static_files/file_handle.hpp"

namespace depot::transport {
struct TransportRequest;
}

namespace depot::pipeline {

class ResponseState;

// Answers one open regular file of `size` bytes named `name` (its base name picks the media type)
// for a "GET" or "HEAD" request: "Last-Modified", the preconditions (412, 304), the media type,
// then the whole file (200), one range (206), several ranges as multipart/byteranges (206), or an
// unsatisfiable or malformed "Range" (416). The head carries an exact "Content-Length". For "GET"
// the body is copied from `file` without reading the file whole; a file that ends early gives a
// shorter body and nothing else. "HEAD" reads no body bytes. Failures of the media-type table
// escape as exceptions.
void sendFileContent(const transport::TransportRequest& request,
                     ResponseState& response,
                     std::string_view name,
                     FileTime modified,
                     std::int64_t size,
                     FileHandle& file);

// Sets "Last-Modified" to `modified` in UTC as an IMF-fixdate (fractions dropped), unless the
// time is unusable.
void stampLastModified(ResponseState& response, FileTime modified);

// The 304 answer: removes "Content-Type", "Content-Length" and "Content-Encoding" and records 304.
// "Last-Modified" stays, as no entity tag accompanies it (RFC 9110 15.4.5).
void answerNotModified(ResponseState& response);

// An error answered in plain text: "Content-Type" text/plain, "X-Content-Type-Options" nosniff,
// `status`, and `text` with one line feed as the body. Headers set before stay.
void sendPlainTextError(ResponseState& response, std::string_view text, int status);

}  // namespace depot::pipeline
