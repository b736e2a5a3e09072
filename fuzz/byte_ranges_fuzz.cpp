// Fuzzes the "Range" reader: whatever the text, every range it yields lies inside the file, a walk
// yields as many ranges as the set counts, the other outcomes carry no ranges, and the multipart
// framing length counts exactly what it frames.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/static_files/byte_ranges.hpp"
#include "pipeline/static_files/multipart_byteranges.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The first byte picks the file size: small sizes mostly, and a few near the 64-bit edges.
std::int64_t sizeFrom(std::uint8_t selector) {
    constexpr std::int64_t large[] = {0, 1, 5'000'000'000, INT64_MAX - 1, INT64_MAX};
    if (selector >= 251) {
        return large[selector - 251];
    }
    return selector % 40;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    using namespace depot::pipeline;
    const std::int64_t fileSize = sizeFrom(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const RangeParse parsed = parseByteRanges(text, fileSize);

    if (parsed.status != RangeParseStatus::ranges) {
        require(parsed.ranges.empty());
        require(!text.empty());
        return 0;
    }
    std::int64_t total = 0;
    bool wrapped = false;
    std::size_t walked = 0;
    for (const ByteRange& range : parsed.ranges) {
        require(range.start >= 0 && range.start < fileSize);
        require(range.length >= 1 && range.length <= fileSize - range.start);
        wrapped = wrapped || range.length > INT64_MAX - total;
        total = wrapped ? total : total + range.length;
        ++walked;
    }
    require(walked == parsed.ranges.size());
    require(rangesExceedSize(parsed.ranges, fileSize) == (wrapped || total > fileSize));

    // Below 2^62 bytes the framing cannot reach the 64-bit limit, so its length must be exact.
    if (parsed.ranges.size() > 1 && fileSize < (std::int64_t{1} << 62) &&
        !rangesExceedSize(parsed.ranges, fileSize)) {
        MultipartByteranges framing(parsed.ranges, std::string(60, 'a'), "text/plain", fileSize);
        const std::int64_t length = framing.bodyLength();
        std::int64_t framed = 0;
        std::size_t index = 0;
        for (const ByteRange& range : parsed.ranges) {
            framed +=
                static_cast<std::int64_t>(framing.partHead(index++, range).size()) + range.length;
        }
        framed += static_cast<std::int64_t>(framing.closing().size());
        require(framed == length);
    }
    return 0;
}
