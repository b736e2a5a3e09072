// The request-body decoder, chunked (RFC 9112 7.1) and declared, over a scripted connection whose
// input arrives in pieces.
#include "transport/request_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_connection.hpp"

namespace depot::transport {
namespace {

using testing::MemoryConnection;

struct Decoded {
    bool ended = false;  // read() reported the end; false: it reported a failure
    std::string body;    // every byte yielded before the end or the failure
    std::string rest;    // the input left unread, when the body ended
};

Decoded decode(std::string_view input,
               std::vector<std::size_t> cuts,
               std::size_t readSize,
               std::int64_t contentLength = -1) {
    MemoryConnection io(input, std::move(cuts));
    RequestBody body;
    body.reset(&io, contentLength, false);
    Decoded out;
    std::vector<char> buffer(readSize);
    while (true) {
        const ssize_t n = body.read(buffer);
        if (n < 0) {
            return out;
        }
        if (n == 0) {
            out.ended = true;
            out.rest.assign(input.substr(io.position()));
            EXPECT_TRUE(body.sawEnd());
            return out;
        }
        out.body.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

constexpr std::string_view next = "GET / HTTP/1.1\r\n";

struct ChunkedCase {
    std::string name;
    std::string input;
    bool ends;  // a well-formed body, followed by `next`
    std::string body;
};

std::vector<ChunkedCase> chunkedCases() {
    const std::string n(next);
    return {
        // Sizes.
        {"last chunk only", "0\r\n\r\n" + n, true, ""},
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n" + n, true, "hello"},
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + n, true, "hello world"},
        {"hex digits either case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n" + n, true,
         "0123456789abcdefghijk"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n" + n, true, "hello"},
        {"forty leading zeros", std::string(40, '0') + "5\r\nhello\r\n0\r\n\r\n" + n, true,
         "hello"},
        {"spaces after the size", "5 \t\r\nhello\r\n0 \r\n\r\n" + n, true, "hello"},
        {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n" + n, true, "\r\n\r\n"},
        // Extensions.
        {"extensions", "5;name=value;flag\r\nhello\r\n0;last=\"yes\"\r\n\r\n" + n, true, "hello"},
        {"extension after spaces", "5 ; a = b\r\nhello\r\n0\r\n\r\n" + n, true, "hello"},
        {"extension with a tab", "5;a=\tb\r\nhello\r\n0\r\n\r\n" + n, true, "hello"},
        {"extension with a control byte", "5;a=\x01\r\nhello\r\n0\r\n\r\n", false, ""},
        {"extension with a bare CR", "5;a\rb\r\nhello\r\n0\r\n\r\n", false, ""},
        {"extension with a DEL", "5;a\x7f\r\nhello\r\n0\r\n\r\n", false, ""},
        {"longest size line", "5;" + std::string(4094, 'x') + "\r\nhello\r\n0\r\n\r\n" + n, true,
         "hello"},
        {"size line too long", "5;" + std::string(4095, 'x') + "\r\nhello\r\n0\r\n\r\n", false, ""},
        // Trailers.
        {"trailers", "5\r\nhello\r\n0\r\nX-Sum: abc\r\nEmpty:\r\nY:\tv\r\n\r\n" + n, true, "hello"},
        {"trailer without a colon", "0\r\nNoColon\r\n\r\n", false, ""},
        {"trailer with an empty name", "0\r\n: v\r\n\r\n", false, ""},
        {"trailer name with a space", "0\r\nX Y: v\r\n\r\n", false, ""},
        {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", false, ""},
        {"trailer with a NUL", "0\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", false, ""},
        {"trailers cut short", "0\r\nX: a\r\n", false, ""},
        // Bad or missing CR LF.
        {"no CR LF after the data", "5\r\nhelloX\r\n0\r\n\r\n", false, "hello"},
        {"CR alone after the data", "5\r\nhello\r0\r\n\r\n", false, "hello"},
        {"data longer than the size", "3\r\nhello\r\n0\r\n\r\n", false, "hel"},
        {"data shorter than the size", "6\r\nhello\r\n0\r\n\r\n", false, "hello\r"},
        {"size line without CR LF", "5hello\r\n0\r\n\r\n", false, ""},
        {"CR alone after the size", "5\rhello\r\n0\r\n\r\n", false, ""},
        {"CR CR LF after the size", "5\r\r\nhello\r\n0\r\n\r\n", false, ""},
        {"no empty line after the last chunk", "0\r\n", false, ""},
        {"CR alone ending the trailers", "0\r\n\r", false, ""},
        // Bare LF, anywhere in the framing.
        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", false, ""},
        {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", false, "hello"},
        {"bare LF after the last chunk", "5\r\nhello\r\n0\n\r\n", false, "hello"},
        {"bare LF ending the trailers", "0\r\n\n", false, ""},
        {"bare LF after a trailer", "0\r\nX: a\n\r\n", false, ""},
        {"bare LF throughout", "5\nhello\n0\n\n", false, ""},
        // Not a size.
        {"empty size", "\r\nhello\r\n0\r\n\r\n", false, ""},
        {"size after a space", " 5\r\nhello\r\n0\r\n\r\n", false, ""},
        {"size not hexadecimal", "g\r\n", false, ""},
        {"size with a sign", "+5\r\nhello\r\n", false, ""},
        {"negative size", "-5\r\nhello\r\n", false, ""},
        {"size with 0x", "0x5\r\nhello\r\n", false, ""},
        {"extension without a size", ";a\r\n", false, ""},
        // Size overflow: every size above 2^63 - 1 is malformed, however many digits it has; a
        // size that fits is taken (the data then stops short here).
        {"largest size", "7fffffffffffffff\r\nabc", false, "abc"},
        {"largest size, leading zeros", "00007FFFFFFFFFFFFFFF\r\nabc", false, "abc"},
        {"2^63", "8000000000000000\r\nabc", false, ""},
        {"2^64 - 1", "ffffffffffffffff\r\nabc", false, ""},
        {"2^64", "10000000000000000\r\n\r\n0\r\n\r\n", false, ""},
        {"2^64 + 5", "10000000000000005\r\nhello\r\n0\r\n\r\n", false, ""},
        {"2^68 + 5", "100000000000000005\r\nhello\r\n0\r\n\r\n", false, ""},
        {"2^128 + 5", "1" + std::string(31, '0') + "5\r\nhello\r\n0\r\n\r\n", false, ""},
        // The peer closes early.
        {"nothing", "", false, ""},
        {"closed in the size", "5", false, ""},
        {"closed in the data", "5\r\nhel", false, "hel"},
        {"closed before the last chunk", "5\r\nhello\r\n", false, "hello"},
    };
}

void expectDecodes(const ChunkedCase& c, const Decoded& got, const std::string& how) {
    EXPECT_EQ(got.ended, c.ends) << c.name << how;
    EXPECT_EQ(got.body, c.body) << c.name << how;
    if (c.ends) {
        EXPECT_EQ(got.rest, next) << c.name << how;
    }
}

TEST(RequestBody, ChunkedTable) {
    for (const ChunkedCase& c : chunkedCases()) {
        expectDecodes(c, decode(c.input, {}, 4096), "");
    }
}

// Each case split in two at every byte, and delivered one byte at a time, read through buffers of
// several sizes (the long cases through a large buffer only: their length is in a framing line,
// which is read byte by byte anyway): the outcome, the body and the bytes consumed do not depend
// on how the input arrives.
TEST(RequestBody, ChunkedSplitAtEveryByte) {
    for (const ChunkedCase& c : chunkedCases()) {
        std::vector<std::size_t> readSizes = {4096};
        if (c.input.size() <= 512) {
            readSizes.insert(readSizes.end(), {1, 3});
        }
        std::vector<std::size_t> everyByte(c.input.size());
        for (std::size_t i = 0; i < everyByte.size(); ++i) {
            everyByte[i] = i + 1;
        }
        for (const std::size_t readSize : readSizes) {
            const std::string reads = ", reads of " + std::to_string(readSize) + ")";
            for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
                expectDecodes(c, decode(c.input, {cut}, readSize),
                              " (cut at " + std::to_string(cut) + reads);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
            expectDecodes(c, decode(c.input, everyByte, readSize), " (byte by byte" + reads);
        }
    }
}

// A connection that parks while a body is thrown away closes it with the input that has arrived,
// again and again as more arrives. Fed one byte at a time, each case ends as a close that waits
// for its input ends: the same outcome, with the same bytes consumed.
TEST(RequestBody, CloseResumesWhereTheInputStopped) {
    for (const ChunkedCase& c : chunkedCases()) {
        MemoryConnection waited(c.input, {});
        RequestBody reference;
        reference.reset(&waited, -1, false);
        const bool expected = reference.close();

        MemoryConnection io(c.input, {});
        RequestBody body;
        body.reset(&io, -1, false);
        std::optional<bool> closed;
        for (std::size_t arrived = 0; !closed && arrived <= c.input.size(); ++arrived) {
            io.arriveUpTo(arrived);
            closed = body.close(RequestBody::Arrival::arrivedOnly);
            if (!closed) {
                EXPECT_EQ(io.position(), arrived) << c.name;  // it took all that had come
            }
        }
        if (!closed) {
            io.arriveUpTo(std::string_view::npos);  // the peer closes
            closed = body.close(RequestBody::Arrival::arrivedOnly);
        }
        ASSERT_TRUE(closed.has_value()) << c.name;
        EXPECT_EQ(*closed, expected) << c.name;
        EXPECT_EQ(io.position(), waited.position()) << c.name;
    }
    // A declared length likewise, and a discard that waited still counts its limit from its start.
    const std::string input = "0123456789" + std::string(next);
    MemoryConnection io(input, {});
    RequestBody body;
    body.reset(&io, 10, false);
    io.arriveUpTo(4);
    EXPECT_EQ(body.discard(6, RequestBody::Arrival::arrivedOnly), RequestBody::Discard::waiting);
    io.arriveUpTo(std::string_view::npos);
    EXPECT_EQ(body.discard(6, RequestBody::Arrival::arrivedOnly),
              RequestBody::Discard::limitReached);
    EXPECT_EQ(io.position(), 6U);
    EXPECT_EQ(body.close(RequestBody::Arrival::arrivedOnly), std::optional<bool>(true));
    EXPECT_EQ(input.substr(io.position()), next);
}

// The data of a chunk is handed out as soon as it has arrived; the CR LF after it is checked with
// the next read.
TEST(RequestBody, ChunkDataComesBeforeItsLineEnd) {
    const std::string input = "5\r\nhello";
    MemoryConnection io(input, {});
    RequestBody body;
    body.reset(&io, -1, false);
    std::array<char, 16> buffer{};
    ASSERT_EQ(body.read(buffer), 5);
    EXPECT_EQ(std::string_view(buffer.data(), 5), "hello");
    EXPECT_EQ(body.read(buffer), -1);  // the peer closed before the CR LF
    EXPECT_EQ(body.read(buffer), -1);  // and the failure stays
}

TEST(RequestBody, DeclaredLength) {
    EXPECT_EQ(decode("helloGET", {2}, 3, 5).body, "hello");
    EXPECT_EQ(decode("helloGET", {2}, 3, 5).rest, "GET");
    const Decoded early = decode("hel", {}, 16, 5);
    EXPECT_FALSE(early.ended);
    EXPECT_EQ(early.body, "hel");
    EXPECT_TRUE(decode("", {}, 16, 0).ended);
}

// The framing of a chunked body may run ahead of its data by RequestBody::framingAllowance bytes
// (the head's limit), and no further: a trailer section or chunk extensions that nobody pays for
// with data end the body at the byte that would pass it, which is left unread.
struct FramingCase {
    std::string name;
    std::string input;      // followed by `next`
    std::size_t overrunAt;  // the input consumed when the framing overruns; npos: it ends
};

constexpr auto allowance = static_cast<std::size_t>(RequestBody::framingAllowance);

// A trailer field line of `length` bytes, its CR LF included.
std::string trailerLine(std::size_t length) {
    return "X:" + std::string(length - 4, 'v') + "\r\n";
}

// A body without data whose framing, the last chunk and a trailer section, takes `size` bytes.
std::string trailersOfSize(std::size_t size) {
    std::string body = "0\r\n";
    std::size_t room = size - body.size() - 2;  // the empty line ends it
    while (room > 0) {
        const std::size_t length = room > 8000 ? 4000 : (room > 4000 ? room / 2 : room);
        body += trailerLine(length);
        room -= length;
    }
    return body + "\r\n";
}

// `count` chunks of `data` bytes, each behind a size line of `sizeLine` bytes with its CR LF.
std::string chunksWithExtensions(std::size_t count, std::size_t data, std::size_t sizeLine) {
    std::array<char, 16> size{};
    char* sizeEnd = std::to_chars(size.data(), size.data() + size.size(), data, 16).ptr;
    std::string chunk = std::string(size.data(), sizeEnd) + ";e=";
    chunk +=
        std::string(sizeLine - chunk.size() - 2, 'x') + "\r\n" + std::string(data, 'd') + "\r\n";
    std::string body;
    for (std::size_t i = 0; i < count; ++i) {
        body += chunk;
    }
    return body;
}

std::vector<FramingCase> framingCases() {
    constexpr std::size_t end = std::string::npos;
    // Chunks of one byte behind 4,000-byte size lines, 4,003 bytes each: the framing outruns the
    // data by 4,001 bytes a chunk, so the allowance runs out in the size line that follows
    // allowance / 4,001 chunks.
    const std::size_t perChunk = 4000 + 1 + 2;
    const std::size_t unpaid = allowance / 4001;
    return {
        {"trailers that take the whole allowance", trailersOfSize(allowance), end},
        {"trailers a byte longer", trailersOfSize(allowance + 1), allowance},
        {"extensions paid for by data, more than the allowance in all",
         chunksWithExtensions(allowance / 4000 + 1, 4000, 4000) + "0\r\n\r\n", end},
        {"extensions that data does not pay for",
         chunksWithExtensions(unpaid + 1, 1, 4000) + "0\r\n\r\n",
         unpaid * perChunk + (allowance - unpaid * 4001)},
        // The data of a body gives back what its framing took, but no more than the allowance:
        // a trailer section after plenty of data has the allowance and no more.
        // (The CR LF after the last data is framing of that stretch too.)
        {"trailers after much data", chunksWithExtensions(25, 40000, 9) + trailersOfSize(allowance),
         25 * (9 + 40000 + 2) - 2 + allowance},
    };
}

TEST(RequestBody, FramingMayRunAheadOfTheDataByTheHeadsLimit) {
    for (const FramingCase& c : framingCases()) {
        const std::string input = c.input + std::string(next);
        const bool ends = c.overrunAt == std::string::npos;
        // Cut where the body ends or overruns, or a byte before, the input gives the same outcome.
        const std::size_t at = ends ? c.input.size() : c.overrunAt;
        for (const std::size_t cut : {at - 1, at}) {
            const std::string how = c.name + " (cut at " + std::to_string(cut) + ")";
            MemoryConnection io(input, {cut});
            RequestBody body;
            body.reset(&io, -1, false);
            EXPECT_EQ(body.discard(4 * RequestBody::framingAllowance),
                      ends ? RequestBody::Discard::ended : RequestBody::Discard::limitReached)
                << how;
            EXPECT_EQ(body.framingOverrun(), !ends) << how;
            EXPECT_EQ(io.position(), at) << how;
            // A connection that throws the body away counts one that overran as closed early, as
            // it counts one past the limit of what it throws away.
            EXPECT_TRUE(body.close()) << how;
            EXPECT_EQ(body.closedEarly(), !ends) << how;
        }
    }
}

// A chunked body that nobody read is thrown away up to its end, so the next request stays in place.
TEST(RequestBody, CloseThrowsAwayAnUnreadChunkedBody) {
    const std::string input = "5;x\r\nhello\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n" + std::string(next);
    MemoryConnection io(input, {4, 9});
    RequestBody body;
    body.reset(&io, -1, false);
    EXPECT_TRUE(body.close());
    EXPECT_FALSE(body.closedEarly());
    EXPECT_EQ(input.substr(io.position()), next);

    MemoryConnection bad("5\nhello\r\n0\r\n\r\n", {});
    body.reset(&bad, -1, false);
    EXPECT_FALSE(body.close());
}

}  // namespace
}  // namespace depot::transport
