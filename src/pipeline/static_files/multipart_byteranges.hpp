#pragma once

// The multipart/byteranges body of an answer with several ranges: its boundary, its part heads and
// its exact length.

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/static_files/byte_ranges.hpp"
#include "support/file_descriptor.hpp"
#include "transport/body_source.hpp"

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

// A multipart/byteranges body as pieces that the transport takes one at a time, as its client
// reads: each part head, then the range's bytes from the file, then the closing delimiter. It
// keeps its own copy of the "Range" text, from which the ranges are read again as the body goes,
// its position in them and its own descriptor of the file, so that a client that does not read
// costs the plan and the position, not a fiber.
class MultipartBodySource final : public transport::BodySource {
public:
    // `framing` must have been made for the ranges that `rangeText` gives against a file of `size`
    // bytes; `file` is a descriptor of that file that the source owns.
    MultipartBodySource(support::FileDescriptor file,
                        std::string_view rangeText,
                        std::int64_t size,
                        MultipartByteranges framing);

    Piece next() override;

private:
    enum class Step : std::uint8_t { partHead, range, done };

    support::FileDescriptor file_;
    std::string rangeText_;
    ByteRangeSet ranges_;  // views rangeText_
    ByteRangeSet::Iterator position_;
    std::size_t index_ = 0;
    MultipartByteranges framing_;
    Step step_ = Step::partHead;
};

}  // namespace depot::pipeline
