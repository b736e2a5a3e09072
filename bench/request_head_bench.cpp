// Cost of reading one typical browser request head with RequestHeadParser, on a reused request
// object as a keep-alive connection does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "transport/request_head_parser.hpp"
#include "transport/transport_request.hpp"

namespace {

using depot::transport::HeadStatus;
using depot::transport::RequestHeadParser;
using depot::transport::TransportRequest;

// A desktop browser's navigation request (about 700 bytes, 16 fields).
constexpr std::string_view browserHead =
    "GET /assets/css/site.css?v=3 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: style\r\n"
    "Referer: http://127.0.0.1:8080/index.html\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "If-None-Match: \"5f3a-1a2b3c\"\r\n"
    "If-Modified-Since: Tue, 14 May 2024 09:12:44 GMT\r\n"
    "\r\n";

// The whole head in one read, as it nearly always arrives.
void parseWholeHead(benchmark::State& state) {
    RequestHeadParser parser;
    TransportRequest request;
    for (auto _ : state) {
        // Parser and request outlive the pass, so begin must come before the first parse of every
        // pass: the one before left them holding a finished head.
        parser.begin(request);
        const auto parsed = parser.parse(browserHead, false);
        // Inside the timed loop, so its cost counts here; parseHeadInPieces makes no such call, so
        // the two results differ by more than the splitting.
        const auto rejection = headRejection(parser, request);
        if (parsed.status != HeadStatus::complete || rejection.status != 0) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("the head did not parse");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(browserHead.size()));
}
BENCHMARK(parseWholeHead);

// The head trickling in pieces of state.range(0) bytes: each call resumes the scan.
void parseHeadInPieces(benchmark::State& state) {
    // Must be above zero, or `end` below would never grow.
    const auto piece = static_cast<std::size_t>(state.range(0));
    RequestHeadParser parser;
    TransportRequest request;
    for (auto _ : state) {
        parser.begin(request);
        HeadStatus status = HeadStatus::incomplete;
        // `end` is the length of the prefix received so far, not of one piece: every call gets the
        // head from its first byte. The head is 642 bytes, so pieces of 256 make three calls (256,
        // 512, 642) and pieces of 64 make eleven, the tenth stopping at 640, just short of the
        // final line break.
        for (std::size_t end = piece; status == HeadStatus::incomplete; end += piece) {
            status = parser.parse(browserHead.substr(0, std::min(end, browserHead.size())), false)
                         .status;
        }
        if (status != HeadStatus::complete) {
            state.SkipWithError("the head did not parse");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    // Counts each head once, however many calls it took, so the rates for both piece sizes compare
    // directly with parseWholeHead.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(browserHead.size()));
}
BENCHMARK(parseHeadInPieces)->Arg(64)->Arg(256);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
