// Feeds arbitrary bytes to the request-head parser, whole and split in two at a point the input
// chooses, and checks that both readings agree. A head that completes with a Content-Length field
// must carry the length that a reference reading of its digits gives (decimal digits whose value
// fits in 63 bits, compared as text, so that nothing can wrap), and every field in its map must be
// found by the map's lookups as a plain scan of the entries finds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.hpp"
#include "transport/field_syntax.hpp"
#include "transport/request_head_parser.hpp"

using depot::transport::HeaderField;
using depot::transport::HeaderMap;
using depot::transport::headerNameMatches;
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

// The lookups (which skip the entries when a summary of the names present rules a name out) agree
// with a scan of every entry, for each stored name and, for a token, its lower-case spelling.
void checkLookups(const HeaderMap& headers) {
    for (const HeaderField& field : headers.fields()) {
        std::string lower(field.name);
        for (char& c : lower) {
            c = depot::support::asciiLower(c);
        }
        for (const std::string_view name :
             {std::string_view(field.name),
              field.nameIsToken ? std::string_view(lower) : std::string_view()}) {
            if (name.empty()) {
                continue;
            }
            std::size_t count = 0;
            std::string_view first;
            for (const HeaderField& other : headers.fields()) {
                if (headerNameMatches(other.name, name) && count++ == 0) {
                    first = other.value;
                }
            }
            if (count == 0 || headers.count(name) != count || headers.get(name) != first) {
                std::abort();
            }
        }
    }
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
        checkLookups(wholeRequest.headers);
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
