/*
 * Builds the text around the file ranges of a multipart answer and draws the random boundary that
 * separates its parts. The constructor writes all part heads and the closing delimiter back to
 * back into one string, notes where each head ends and sums the body length. partHead and closing
 * only cut views out of that string, so a view must not outlive the object.
 */
#include "pipeline/multipart_byteranges.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

namespace depot::pipeline {
namespace {

// The ranges fit in the file, but their framing on top may pass 64 bits for a size near the
// limit; no host file is that large, so the length is held at the largest value instead.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    // Neither operand may be negative, as the maximum is the right limit only for an upward
    // overflow.
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

std::string randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round requests only the rest;
        // a signal merely repeats the round.
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    constexpr std::string_view hex = "0123456789abcdef";
    std::string boundary;
    boundary.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High half first: 0xA7 becomes "a7".
        boundary.push_back(hex[byte >> 4]);
        boundary.push_back(hex[byte & 0x0F]);
    }
    return boundary;
}

MultipartByteranges::MultipartByteranges(std::span<const ByteRange> ranges,
                                         std::string_view boundary,
                                         std::string_view mediaType,
                                         std::int64_t size) {
    heads_.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& range = ranges[i];
        // Every delimiter after the first begins with the CRLF that ends the previous part's data.
        text_ += i == 0 ? "--" : "\r\n--";
        text_ += boundary;
        text_ += "\r\nContent-Range: ";
        std::array<char, 80> contentRange{};
        // The end is inclusive: start 500 and length 500 of 1234 give "bytes 500-999/1234", so a
        // range needs at least one byte. Three 20-character numbers make 68 characters, which fit
        // the buffer with the terminator.
        const int length = std::snprintf(
            contentRange.data(), contentRange.size(), "bytes %lld-%lld/%lld",
            static_cast<long long>(range.start),
            static_cast<long long>(range.start + range.length - 1), static_cast<long long>(size));
        text_.append(contentRange.data(), static_cast<std::size_t>(length));
        text_ += "\r\nContent-Type: ";
        text_ += mediaType;
        text_ += "\r\n\r\n";
        heads_.push_back(text_.size());
        bodyLength_ = saturatingAdd(bodyLength_, range.length);
    }
    text_ += "\r\n--";
    text_ += boundary;
    text_ += "--\r\n";
    // Heads and closing delimiter are counted together here, since text_ now holds both.
    bodyLength_ = saturatingAdd(bodyLength_, static_cast<std::int64_t>(text_.size()));
}

std::string_view MultipartByteranges::partHead(std::size_t index) const noexcept {
    // A head starts where the one before it ended; `index` must be below the number of ranges.
    const std::size_t begin = index == 0 ? 0 : heads_[index - 1];
    return std::string_view(text_).substr(begin, heads_[index] - begin);
}

std::string_view MultipartByteranges::closing() const noexcept {
    const std::size_t begin = heads_.empty() ? 0 : heads_.back();
    return std::string_view(text_).substr(begin);
}

}  // namespace depot::pipeline
