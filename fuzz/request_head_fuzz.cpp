// Feeds arbitrary bytes to the request-head parser, whole and split in two at a point the input
// chooses, and checks that both readings agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/request_head_parser.hpp"

using depot::transport::checkRequest;
using depot::transport::HeadParse;
using depot::transport::HeadStatus;
using depot::transport::RequestHeadParser;
using depot::transport::TransportRequest;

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
        (void)checkRequest(whole, wholeRequest);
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
