// The random boundary, the part heads, and the body length summed without overflow.

#include "pipeline/static_files/multipart_byteranges.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "support/text.hpp"

namespace depot::pipeline {
namespace {

// The ranges fit in the file, but their framing on top may pass 64 bits for a size near the
// limit; no host file is that large, so the length is held at the largest value instead.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

std::string randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string boundary;
    boundary.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        boundary.push_back(support::lowerHexDigits[byte >> 4]);
        boundary.push_back(support::lowerHexDigits[byte & 0x0F]);
    }
    return boundary;
}

MultipartByteranges::MultipartByteranges(const ByteRangeSet& ranges,
                                         std::string_view boundary,
                                         std::string_view mediaType,
                                         std::int64_t size)
    : boundary_(boundary), mediaType_(mediaType), size_(size) {
    // The same heads that go out later, made here without the data, so that the length is exact.
    std::size_t index = 0;
    for (const ByteRange& range : ranges) {
        const auto head = static_cast<std::int64_t>(partHead(index++, range).size());
        bodyLength_ = saturatingAdd(saturatingAdd(bodyLength_, head), range.length);
    }
    bodyLength_ = saturatingAdd(bodyLength_, static_cast<std::int64_t>(closing().size()));
}

std::string_view MultipartByteranges::partHead(std::size_t index, const ByteRange& range) {
    // Every delimiter after the first begins with the CRLF that ends the previous part's data.
    text_ = index == 0 ? "--" : "\r\n--";
    text_ += boundary_;
    text_ += "\r\nContent-Range: bytes ";
    support::appendDecimal(text_, range.start);
    text_ += '-';
    support::appendDecimal(text_, range.start + range.length - 1);
    text_ += '/';
    support::appendDecimal(text_, size_);
    text_ += "\r\nContent-Type: ";
    text_ += mediaType_;
    text_ += "\r\n\r\n";
    return text_;
}

MultipartBodySource::MultipartBodySource(support::FileDescriptor file,
                                         std::string_view rangeText,
                                         std::int64_t size,
                                         MultipartByteranges framing)
    : file_(std::move(file)),
      rangeText_(rangeText),
      ranges_(parseByteRanges(rangeText_, size).ranges),
      position_(ranges_.begin()),
      framing_(std::move(framing)) {}

transport::BodySource::Piece MultipartBodySource::next() {
    switch (step_) {
        case Step::partHead:
            if (position_ == ranges_.end()) {
                step_ = Step::done;
                return {.bytes = framing_.closing()};
            }
            step_ = Step::range;
            return {.bytes = framing_.partHead(index_++, *position_)};
        case Step::range: {
            const ByteRange range = *position_++;
            step_ = Step::partHead;
            return {.bytes = {}, .file = file_.get(), .offset = range.start, .count = range.length};
        }
        case Step::done:
            break;
    }
    return {};
}

std::string_view MultipartByteranges::closing() {
    text_ = "\r\n--";
    text_ += boundary_;
    text_ += "--\r\n";
    return text_;
}

}  // namespace depot::pipeline
