#pragma once

// The multipart/byteranges body of an answer with several ranges: its boundary, its part heads and
// its exact length.

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/static_files/byte_ranges.hpp"

namespace depot::pipeline {

// A fresh multipart boundary: 30 bytes from the system's cryptographic random source as 60
// lower-case hex digits. Throws std::system_error when the source fails.
[[nodiscard]] std::string randomBoundary();

// The framing of one multipart/byteranges body (RFC 9110 14.6, 15.3.7.2) around the bytes of
// `ranges`, in their order. Each part opens with its delimiter line, a "Content-Range" and a
// "Content-Type" line and an empty line; the closing delimiter ends the body. The part heads are
// made one at a time while the body is sent, so the framing holds the memory of one head whatever
// the number of parts; the exact body length is counted first by making every head once.
class MultipartByteranges {
public:
    MultipartByteranges(const ByteRangeSet& ranges,
                        std::string_view boundary,
                        std::string_view mediaType,
                        std::int64_t size);

    // The text in front of the bytes of `range`, the part at `index` of the body (counted from
    // 0). Valid until the next call.
    [[nodiscard]] std::string_view partHead(std::size_t index, const ByteRange& range);
    // The closing delimiter, after the last range's bytes. Valid until the next call.
    [[nodiscard]] std::string_view closing();
    // Every part head, every range's bytes and the closing delimiter.
    [[nodiscard]] std::int64_t bodyLength() const noexcept { return bodyLength_; }

private:
    std::string boundary_;
    std::string mediaType_;
    std::int64_t size_ = 0;
    std::string text_;  // the head or closing delimiter made last
    std::int64_t bodyLength_ = 0;
};

}  // namespace depot::pipeline
