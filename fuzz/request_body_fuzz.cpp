// Feeds arbitrary bytes to the chunked request-body decoder as a connection would deliver them (in
// two pieces split where the input chooses, read through a buffer of a size it chooses) and checks
// the outcome, the bytes yielded and the bytes consumed against a plain reference decoder that
// reads the whole input at once; then throws the same body away as a parked connection does, with
// the input stopping at the split, and checks the outcome and the bytes consumed again.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/memory_connection.hpp"
#include "transport/request_body.hpp"

namespace {

using depot::testing::MemoryConnection;
using depot::transport::RequestBody;

struct Outcome {
    bool ended = false;        // the body ended properly (else: malformed or cut short)
    std::string body;          // the bytes yielded, up to the end or the failure
    std::size_t consumed = 0;  // input bytes read, when the body ended
};

// ---- The reference: the rules written out over the whole input. ----

constexpr std::size_t maxLine = 4096;

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

bool isTchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A line ending in CR LF, with no other CR and at most maxLine bytes before the CR LF.
std::optional<std::string_view> line(std::string_view in, std::size_t& pos) {
    const std::size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view text = in.substr(pos, lf - pos);
    if (!text.ends_with('\r')) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    if (text.find('\r') != std::string_view::npos || text.size() > maxLine) {
        return std::nullopt;
    }
    pos = lf + 1;
    return text;
}

std::optional<std::int64_t> chunkSize(std::string_view text) {
    const std::size_t semicolon = text.find(';');
    if (semicolon != std::string_view::npos) {
        const std::string_view extensions = text.substr(semicolon + 1);
        if (std::any_of(extensions.begin(), extensions.end(), isControl)) {
            return std::nullopt;
        }
        text = text.substr(0, semicolon);
    }
    const std::size_t last = text.find_last_not_of(" \t");
    text = last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
    if (text.empty() ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view significant =
        first == std::string_view::npos ? std::string_view{} : text.substr(first);
    // At most 2^63 - 1: sixteen digits of which the first is at most 7.
    if (significant.size() > 16 || (significant.size() == 16 && significant[0] > '7')) {
        return std::nullopt;
    }
    return significant.empty() ? 0 : std::stoll(std::string(significant), nullptr, 16);
}

bool trailerLine(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = text.substr(colon + 1);
    return std::all_of(name.begin(), name.end(), isTchar) &&
           std::none_of(value.begin(), value.end(), isControl);
}

Outcome reference(std::string_view in) {
    Outcome out;
    std::size_t pos = 0;
    while (true) {
        const std::optional<std::string_view> sizeLine = line(in, pos);
        if (!sizeLine) {
            return out;
        }
        const std::optional<std::int64_t> size = chunkSize(*sizeLine);
        if (!size) {
            return out;
        }
        if (*size == 0) {
            while (true) {
                const std::optional<std::string_view> trailer = line(in, pos);
                if (!trailer) {
                    return out;
                }
                if (trailer->empty()) {
                    out.ended = true;
                    out.consumed = pos;
                    return out;
                }
                if (!trailerLine(*trailer)) {
                    return out;
                }
            }
        }
        const std::size_t available = in.size() - pos;
        if (static_cast<std::uint64_t>(*size) > available) {
            out.body.append(in.substr(pos));
            return out;
        }
        const auto length = static_cast<std::size_t>(*size);
        out.body.append(in.substr(pos, length));
        pos += length;
        if (in.substr(pos, 2) != "\r\n") {
            return out;
        }
        pos += 2;
    }
}

// ---- The decoder under test. ----

Outcome decode(std::string_view in, std::size_t cut, std::size_t readSize) {
    // The input arrives up to `cut` first and the rest after.
    MemoryConnection io(in, {cut});
    RequestBody body;
    body.reset(&io, -1, false);
    Outcome out;
    std::array<char, 256> buffer{};
    while (true) {
        const ssize_t n = body.read({buffer.data(), readSize});
        if (n < 0) {
            return out;
        }
        if (n == 0) {
            out.ended = true;
            out.consumed = io.position();
            if (!body.sawEnd()) {
                std::abort();
            }
            return out;
        }
        if (static_cast<std::size_t>(n) > readSize) {
            std::abort();
        }
        out.body.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// The body thrown away by a connection that parks while it waits: it reads what has arrived up to
// `cut`, stops, and goes on once the rest has come.
Outcome discardAsItArrives(std::string_view in, std::size_t cut) {
    MemoryConnection io(in, {});
    RequestBody body;
    body.reset(&io, -1, false);
    io.arriveUpTo(cut);
    std::optional<bool> closed = body.close(RequestBody::Arrival::arrivedOnly);
    if (!closed) {
        if (io.position() != cut) {
            std::abort();  // it stopped before taking all that had arrived
        }
        io.arriveUpTo(std::string_view::npos);
        closed = body.close(RequestBody::Arrival::arrivedOnly);
    }
    if (!closed) {
        std::abort();  // with every byte there, the close must come to an end
    }
    return {*closed, {}, io.position()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t readSize = 1 + data[0] % 256;
    const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t cut = in.empty() ? 0 : data[1] % (in.size() + 1);

    const Outcome expected = reference(in);
    const Outcome split = decode(in, cut, readSize);
    if (split.ended != expected.ended || split.body != expected.body ||
        split.consumed != expected.consumed) {
        std::fprintf(stderr,
                     "decoder: ended %d, %zu bytes, consumed %zu\n"
                     "reference: ended %d, %zu bytes, consumed %zu\n",
                     split.ended, split.body.size(), split.consumed, expected.ended,
                     expected.body.size(), expected.consumed);
        std::abort();
    }
    if (in.size() < static_cast<std::size_t>(RequestBody::maxDiscard)) {
        const Outcome thrownAway = discardAsItArrives(in, cut);
        if (thrownAway.ended != expected.ended ||
            (expected.ended && thrownAway.consumed != expected.consumed)) {
            std::fprintf(stderr, "discard: ended %d, consumed %zu\n", thrownAway.ended,
                         thrownAway.consumed);
            std::abort();
        }
    }
    return 0;
}
