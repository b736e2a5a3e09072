// Last-Modified, the 304, the plain-text errors, and sending the whole file, one range or several.

#include "pipeline/static_files/file_content.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
// handle cannot be put back to its start after the sample. Both sources give text that lives for
// good (the process-wide table, the sniffer's constants), so no copy is made.
std::string_view mediaTypeOf(std::string_view name,
                             FileHandle& file,
                             std::int64_t size,
                             Preloaded& preloaded) {
    std::string_view type = typeForExtension(extensionOf(name));
    if (!type.empty()) {
        return type;
    }
    if (size > 0 && static_cast<std::uint64_t>(size) <= smallBody) {
        // Read without moving the position, so there is nothing to put back.
        preloaded.length =
            file.readAt(std::span(preloaded.bytes.data(), static_cast<std::size_t>(size)), 0);
        preloaded.valid = true;
        return sniffContentType(
            std::string_view(preloaded.bytes.data(), std::min(preloaded.length, sniffLength)));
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
    if (file.seek(0)) {
        return {};
    }
    return sniffContentType(std::string_view(sample.data(), filled));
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

// The answer to failed preconditions: 412, or 304 when the client's copy is current. True when
// the answer is made.
bool answerFailedPreconditions(ResponseState& response, ConditionVerdict verdict) {
    switch (verdict) {
        case ConditionVerdict::preconditionFailed:
            response.setStatus(412);
            return true;
        case ConditionVerdict::notModified:
            answerNotModified(response);
            return true;
        case ConditionVerdict::proceed:
            break;
    }
    return false;
}

// The ranges the answer serves, none for the whole file; nothing when the "Range" text already has
// its answer, a 416 for a malformed set or one that misses the file. Ranges that together pass
// the file's size are not served.
std::optional<ByteRangeSet> rangesToServe(ResponseState& response,
                                          std::string_view rangeText,
                                          std::int64_t size) {
    const RangeParse parsed = parseByteRanges(rangeText, size);
    switch (parsed.status) {
        case RangeParseStatus::noOverlap:
            if (size == 0) {
                break;  // an empty file is served whole, whatever it was asked for
            }
            setContentRange(response, "bytes */%lld", size);
            sendPlainTextError(response, "invalid range: failed to overlap", 416);
            return std::nullopt;
        case RangeParseStatus::invalid:
            sendPlainTextError(response, "invalid range", 416);
            return std::nullopt;
        case RangeParseStatus::ranges:
            break;
    }
    if (rangesExceedSize(parsed.ranges, size)) {
        return ByteRangeSet();
    }
    return parsed.ranges;
}

// The body of the answer: the whole file, one range of it, or several ranges in multipart framing.
struct BodyPlan {
    int status = 200;
    std::int64_t start = 0;   // of the whole file or the one range
    std::int64_t length = 0;  // the exact body length, multipart framing included
    ByteRangeSet ranges;      // the parts of a multipart body
    std::optional<MultipartByteranges> multipart;
    std::string_view rangeText;  // the "Range" value that gave the parts
};

// Plans the body for `ranges` and sets the fields that describe it: "Content-Range" for one range,
// the multipart type with a fresh boundary for several. Nothing when the file cannot be positioned
// at the one range's start, which is answered with a 416.
std::optional<BodyPlan> planBody(ResponseState& response,
                                 FileHandle& file,
                                 std::string_view rangeText,
                                 const ByteRangeSet& ranges,
                                 std::string_view mediaType,
                                 std::int64_t size) {
    BodyPlan plan;
    plan.rangeText = rangeText;
    plan.length = size;
    if (ranges.size() == 1) {
        const ByteRange range = ranges.front();
        if (const std::error_code error = file.seek(range.start)) {
            sendPlainTextError(response, error.message(), 416);
            return std::nullopt;
        }
        plan.status = 206;
        plan.start = range.start;
        plan.length = range.length;
        setContentRange(response, "bytes %lld-%lld/%lld", range.start,
                        range.start + range.length - 1, size);
    } else if (ranges.size() > 1) {
        plan.status = 206;
        plan.ranges = ranges;
        const std::string boundary = randomBoundary();
        plan.multipart.emplace(ranges, boundary, mediaType, size);
        plan.length = plan.multipart->bodyLength();
        response.headerMap().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    return plan;
}

// The fields every served file carries: that ranges may be asked for, and the exact length.
void setBodyFields(ResponseState& response, const BodyPlan& plan) {
    transport::HeaderMap& headers = response.headerMap();
    headers.set("Accept-Ranges", "bytes");
    headers.set("Content-Length", decimal(plan.length).view());
    response.setStatus(plan.status);
}

// A file that ends early leaves the body short, with nothing added after the missing bytes. A
// multipart body goes to the transport as a source with a descriptor of its own, so that a client
// that reads it slowly holds no fiber; without a descriptor to spare, it is written from here.
void sendBody(ResponseState& response,
              FileHandle& file,
              std::int64_t size,
              BodyPlan& plan,
              const Preloaded& preloaded) {
    if (plan.multipart) {
        if (support::FileDescriptor copy{::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0)}) {
            (void)response.writeBodySource(
                std::make_unique<MultipartBodySource>(std::move(copy), plan.rangeText, size,
                                                      std::move(*plan.multipart)),
                plan.length);
            return;
        }
        writeMultipartBody(response, file, plan.ranges, *plan.multipart, preloaded);
        return;
    }
    (void)copyFileBytes(response, file, plan.start, plan.length, preloaded);
}

}  // namespace

void stampLastModified(ResponseState& response, FileTime modified) {
    // Files served one after another mostly share their modification second, so each thread keeps
    // the text of the last one.
    thread_local std::optional<std::int64_t> cachedSecond;
    thread_local std::array<char, transport::httpDateLength> cachedText{};
    // A time past the year 9999 (or before 0000) has no HTTP date; such a file goes without
    // "Last-Modified", while its comparisons stay exact.
    if (isUnusableTime(modified)) {
        return;
    }
    const std::int64_t second = modified.second.time_since_epoch().count();
    if (second != cachedSecond) {
        if (!transport::formatHttpDate(second, cachedText)) {
            return;  // the text of the second before stays
        }
        cachedSecond = second;
    }
    response.headerMap().set("Last-Modified",
                             std::string_view(cachedText.data(), cachedText.size()));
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
    if (answerFailedPreconditions(response, conditions.verdict)) {
        return;
    }
    Preloaded preloaded;
    const std::string_view mediaType = mediaTypeOf(name, file, size, preloaded);
    if (mediaType.empty()) {
        sendPlainTextError(response, "seeker can't seek", 500);
        return;
    }
    response.headerMap().set("Content-Type", mediaType);
    const std::optional<ByteRangeSet> ranges = rangesToServe(response, conditions.rangeText, size);
    if (!ranges) {
        return;
    }
    std::optional<BodyPlan> body =
        planBody(response, file, conditions.rangeText, *ranges, mediaType, size);
    if (!body) {
        return;
    }
    setBodyFields(response, *body);
    if (request.method == "HEAD") {
        return;  // the Router commits the head; no file byte is read
    }
    sendBody(response, file, size, *body, preloaded);
}

}  // namespace depot::pipeline
