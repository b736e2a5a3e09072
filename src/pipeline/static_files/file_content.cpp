// Last-Modified, the 304, the plain-text errors, and sending the whole file, one range or several.

#include "pipeline/static_files/file_content.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "pipeline/response_state.hpp"
#include "pipeline/static_files/byte_ranges.hpp"
#include "pipeline/static_files/conditional_request.hpp"
#include "pipeline/static_files/media_types.hpp"
#include "pipeline/static_files/multipart_byteranges.hpp"
#include "transport/http_date.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::pipeline {
namespace {

// Bodies up to this size go out through the transport's body buffer in one piece, so that head
// and body leave in one write; larger ones go as file ranges, which the transport may sendfile.
constexpr std::size_t smallBody = transport::TransportResponse::bodyBufferSize;

// The number of bytes a media-type sniff looks at.
constexpr std::size_t sniffLength = 512;

struct DecimalText {
    std::array<char, 24> digits{};
    std::size_t length = 0;
    [[nodiscard]] std::string_view view() const noexcept { return {digits.data(), length}; }
};

DecimalText decimal(std::int64_t value) noexcept {
    DecimalText text;
    const auto result =
        std::to_chars(text.digits.data(), text.digits.data() + text.digits.size(), value);
    text.length = static_cast<std::size_t>(result.ptr - text.digits.data());
    return text;
}

std::string_view extensionOf(std::string_view name) noexcept {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A small file of unknown type is read whole once, at the start: the same bytes serve the type
// sniff and the body, so neither a second read nor a seek back is needed.
struct Preloaded {
    std::array<char, smallBody> bytes;  // the first `length` bytes of the file
    std::size_t length = 0;
    bool valid = false;

    [[nodiscard]] bool holds(std::int64_t offset, std::int64_t count) const noexcept {
        return valid && offset >= 0 && count >= 0 &&
               static_cast<std::uint64_t>(offset + count) <= length;
    }
};

// The media type from the name's extension, else from the file's first bytes. Empty when the
// handle cannot be put back to its start after the sample.
std::string mediaTypeOf(std::string_view name,
                        FileHandle& file,
                        std::int64_t size,
                        Preloaded& preloaded) {
    std::string type = typeForExtension(extensionOf(name));
    if (!type.empty()) {
        return type;
    }
    if (size > 0 && static_cast<std::uint64_t>(size) <= smallBody) {
        // Read without moving the position, so there is nothing to put back.
        preloaded.length =
            file.readAt(std::span(preloaded.bytes.data(), static_cast<std::size_t>(size)), 0);
        preloaded.valid = true;
        return std::string(sniffContentType(
            std::string_view(preloaded.bytes.data(), std::min(preloaded.length, sniffLength))));
    }
    std::array<char, sniffLength> sample{};
    std::size_t filled = 0;
    while (filled < sample.size()) {
        const std::int64_t n = file.read(std::span(sample).subspan(filled));
        if (n <= 0) {
            break;  // the end of the file or a read error ends the sample
        }
        filled += static_cast<std::size_t>(n);
    }
    type = sniffContentType(std::string_view(sample.data(), filled));
    if (file.seek(0)) {
        type.clear();
    }
    return type;
}

// Copies `count` bytes of `file` from `offset` into the body. False when fewer went out: the file
// ended early or the client has gone.
bool copyFileBytes(ResponseState& response,
                   FileHandle& file,
                   std::int64_t offset,
                   std::int64_t count,
                   const Preloaded& preloaded) {
    if (count <= 0) {
        return true;
    }
    if (preloaded.holds(offset, count)) {
        const transport::WriteResult written = response.writeBody(
            std::string_view(preloaded.bytes.data() + offset, static_cast<std::size_t>(count)));
        return !written.error && static_cast<std::int64_t>(written.count) == count;
    }
    if (static_cast<std::uint64_t>(count) <= smallBody) {
        std::array<char, smallBody> buffer;
        const std::size_t got =
            file.readAt(std::span(buffer.data(), static_cast<std::size_t>(count)), offset);
        if (got == 0) {
            return false;
        }
        const transport::WriteResult written =
            response.writeBody(std::string_view(buffer.data(), got));
        return !written.error && static_cast<std::int64_t>(written.count) == count;
    }
    const transport::WriteResult written = response.writeFileRange(file.fd(), offset, count);
    return !written.error && static_cast<std::int64_t>(written.count) == count;
}

// Each part head is made just before its bytes go out, so a body of many parts never holds more
// than one of them.
void writeMultipartBody(ResponseState& response,
                        FileHandle& file,
                        const ByteRangeSet& ranges,
                        MultipartByteranges& framing,
                        const Preloaded& preloaded) {
    std::size_t index = 0;
    for (const ByteRange& range : ranges) {
        if (response.writeBody(framing.partHead(index++, range)).error ||
            !copyFileBytes(response, file, range.start, range.length, preloaded)) {
            return;  // a short part ends the body: nothing is added after missing bytes
        }
    }
    (void)response.writeBody(framing.closing());
}

// "Content-Range" with the text that `format` makes of the offsets (RFC 9110 14.4).
template <typename... Offsets>
void setContentRange(ResponseState& response, const char* format, Offsets... offsets) {
    std::array<char, 80> text{};
    const int length =
        std::snprintf(text.data(), text.size(), format, static_cast<long long>(offsets)...);
    response.headerMap().set("Content-Range",
                             std::string_view(text.data(), static_cast<std::size_t>(length)));
}

}  // namespace

void stampLastModified(ResponseState& response, FileTime modified) {
    std::array<char, transport::httpDateLength> text{};
    // A time past the year 9999 (or before 0000) has no HTTP date; such a file goes without
    // "Last-Modified", while its comparisons stay exact.
    if (isUnusableTime(modified) ||
        !transport::formatHttpDate(modified.second.time_since_epoch().count(), text)) {
        return;
    }
    response.headerMap().set("Last-Modified", std::string_view(text.data(), text.size()));
}

void answerNotModified(ResponseState& response) {
    transport::HeaderMap& headers = response.headerMap();
    // RFC 9110 15.4.5: a 304 describes no representation body.
    headers.remove("Content-Type");
    headers.remove("Content-Length");
    headers.remove("Content-Encoding");
    response.setStatus(304);
}

void sendPlainTextError(ResponseState& response, std::string_view text, int status) {
    transport::HeaderMap& headers = response.headerMap();
    headers.set("Content-Type", "text/plain; charset=utf-8");
    headers.set("X-Content-Type-Options", "nosniff");
    response.setStatus(status);
    // Both pieces land in the body buffer and leave together with the head.
    if (!response.writeBody(text).error) {
        (void)response.writeBody("\n");
    }
}

void sendFileContent(const transport::TransportRequest& request,
                     ResponseState& response,
                     std::string_view name,
                     FileTime modified,
                     std::int64_t size,
                     FileHandle& file) {
    stampLastModified(response, modified);

    const ConditionResult conditions = evaluateConditions(request.headers, modified);
    switch (conditions.verdict) {
        case ConditionVerdict::preconditionFailed:
            response.setStatus(412);
            return;
        case ConditionVerdict::notModified:
            answerNotModified(response);
            return;
        case ConditionVerdict::proceed:
            break;
    }

    Preloaded preloaded;
    const std::string mediaType = mediaTypeOf(name, file, size, preloaded);
    if (mediaType.empty()) {
        sendPlainTextError(response, "seeker can't seek", 500);
        return;
    }
    transport::HeaderMap& headers = response.headerMap();
    headers.set("Content-Type", mediaType);

    RangeParse ranges = parseByteRanges(conditions.rangeText, size);
    switch (ranges.status) {
        case RangeParseStatus::noOverlap:
            if (size == 0) {
                break;  // an empty file is served whole, whatever it was asked for
            }
            setContentRange(response, "bytes */%lld", size);
            sendPlainTextError(response, "invalid range: failed to overlap", 416);
            return;
        case RangeParseStatus::invalid:
            sendPlainTextError(response, "invalid range", 416);
            return;
        case RangeParseStatus::ranges:
            break;
    }
    if (rangesExceedSize(ranges.ranges, size)) {
        ranges.ranges = {};
    }

    int status = 200;
    std::int64_t bodyStart = 0;
    std::int64_t bodyLength = size;
    std::optional<MultipartByteranges> multipart;
    if (ranges.ranges.size() == 1) {
        const ByteRange range = ranges.ranges.front();
        if (const std::error_code error = file.seek(range.start)) {
            sendPlainTextError(response, error.message(), 416);
            return;
        }
        status = 206;
        bodyStart = range.start;
        bodyLength = range.length;
        setContentRange(response, "bytes %lld-%lld/%lld", range.start,
                        range.start + range.length - 1, size);
    } else if (ranges.ranges.size() > 1) {
        status = 206;
        const std::string boundary = randomBoundary();
        multipart.emplace(ranges.ranges, boundary, mediaType, size);
        bodyLength = multipart->bodyLength();
        headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }

    headers.set("Accept-Ranges", "bytes");
    headers.set("Content-Length", decimal(bodyLength).view());
    response.setStatus(status);
    if (request.method == "HEAD") {
        return;  // the Router commits the head; no file byte is read
    }
    if (multipart) {
        writeMultipartBody(response, file, ranges.ranges, *multipart, preloaded);
    } else {
        (void)copyFileBytes(response, file, bodyStart, bodyLength, preloaded);
    }
}

}  // namespace depot::pipeline
