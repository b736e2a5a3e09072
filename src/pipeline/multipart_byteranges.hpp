#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/byte_ranges.hpp"

namespace depot::pipeline {

// A fresh multipart boundary: 30 bytes from the system's cryptographic random source as 60
// lower-case hex digits. Throws std::system_error when the source fails.
[[nodiscard]] std::string randomBoundary();

// The framing of one multipart/byteranges body (RFC 7233 4.1, appendix A) around the bytes of
// `ranges`, in their order. Each part opens with its delimiter line, a "Content-Range" and a
// "Content-Type" line and an empty line; the closing delimiter ends the body. The framing is built
// once, so the exact body length is known before a byte of file data is read.
class MultipartByteranges {
public:
    MultipartByteranges(std::span<const ByteRange> ranges,
                        std::string_view boundary,
                        std::string_view mediaType,
                        std::int64_t size);

    // The text in front of the bytes of range `index`.
    [[nodiscard]] std::string_view partHead(std::size_t index) const noexcept;
    // The closing delimiter, after the last range's bytes.
    [[nodiscard]] std::string_view closing() const noexcept;
    // Every part head, every range's bytes and the closing delimiter.
    [[nodiscard]] std::int64_t bodyLength() const noexcept { return bodyLength_; }

private:
    std::string text_;                // the part heads, then the closing delimiter
    std::vector<std::size_t> heads_;  // end of each part head in text_
    std::int64_t bodyLength_ = 0;
};

}  // namespace depot::pipeline
