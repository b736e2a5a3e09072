// Feeds arbitrary bytes to the request-head parser, whole and split in two at a point the input
// chooses, and checks that both readings agree. A head that completes with a Content-Length field
// must carry the length that a reference reading of its digits gives (decimal digits whose value
// fits in 63 bits, compared as text, so that nothing can wrap).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "transport/request_head_parser.hpp"

using depot::transport::HeadParse;
using depot::transport::headRejection;
using depot::transport::HeadStatus;
using depot::transport::RequestHeadParser;
using depot::transport::TransportRequest;

namespace {

// The value of `text` as a Content-Length, by text comparison alone; nothing when it is not one.
std::optional<std::int64_t> referenceLength(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) {
        return 0;
    }
    text.remove_prefix(first);
    constexpr std::string_view max = "9223372036854775807";
    if (text.size() > max.size() || (text.size() == max.size() && text > max)) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t cut = data[0] % (size);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestHeadParser whole;
    TransportRequest wholeRequest;
    whole.begin(wholeRequest);
    const HeadParse expected = whole.parse(bytes, true);
    if (expected.status == HeadStatus::complete) {
        if (expected.consumed > bytes.size()) {
            std::abort();
        }
        // A Content-Length left in the map is the one that frames the body.
        if (wholeRequest.headers.has("Content-Length")) {
            const std::optional<std::int64_t> length =
                referenceLength(wholeRequest.headers.get("Content-Length"));
            if (!length || *length != wholeRequest.contentLength) {
                std::abort();
            }
        }
        (void)headRejection(whole, wholeRequest);
    }

    RequestHeadParser split;
    TransportRequest splitRequest;
    split.begin(splitRequest);
    const HeadParse first = split.parse(bytes.substr(0, cut), false);
    const HeadParse second =
        first.status == HeadStatus::incomplete ? split.parse(bytes, true) : first;
    // A head read in two pieces must read exactly as it does whole.
    if (second.status != expected.status || second.consumed != expected.consumed) {
        std::abort();
    }
    return 0;
}
