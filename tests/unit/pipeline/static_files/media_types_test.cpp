/*
 * Checks the two ways to find a media type: typeForExtension looks up the process-wide table, and
 * sniffContentType judges by the leading bytes of the content. The sniffing cases run from HTML
 * and XML through fixed signatures to the fallbacks, plain text or application/octet-stream. A
 * separate test probes the edge of the 512-byte sample, where the position of a single byte
 * changes the answer.
 */
#include "pipeline/static_files/media_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace depot::pipeline {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(TypeForExtension, ProcessTableFindsBuiltInTypesInAnyCase) {
    // Host files may add entries, but never replace these: a glob file yields to the built-in
    // entries, and the common type lists give html the same type.
    EXPECT_EQ(typeForExtension(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(typeForExtension(".HTML"), typeForExtension(".html"));
    EXPECT_EQ(typeForExtension(".Html"), typeForExtension(".html"));
    EXPECT_EQ(typeForExtension(""), "");
}

TEST(SniffContentType, FirstMatchingSignatureWins) {
    struct Case {
        std::string_view bytes;
        std::string_view expected;
    };
    // The box is 0x18 or 24 bytes long: size, "ftyp", the brand "isom", a four-byte minor version,
    // then the brands "isom" and "mp42". The last brand makes the match. The literal is split
    // after the size because "\x18f" would be read as one longer hex escape, and the s suffix
    // keeps the zero bytes.
    const std::string mp4 =
        "\0\0\0\x18"
        "ftypisom\0\0\0\0isommp42"s;
    // In this 16-byte box "mp41" sits at offset 12, the place of the minor version, which is
    // skipped and not read as a brand.
    const std::string mp4MinorVersionOnly =
        "\0\0\0\x10"
        "ftypisommp41"s;
    // The size field claims 32 bytes but 16 are present, so even the matching first brand doesn't
    // count.
    const std::string mp4BoxBeyondSample =
        "\0\0\0\x20"
        "ftypmp42\0\0\0\0"s;
    // A box size must be a multiple of four; 0x0E is 14.
    const std::string mp4OddBoxSize =
        "\0\0\0\x0E"
        "ftypmp42\0\0\0\0"s;
    // The signature "LP" sits at offsets 34 and 35, so 36 bytes are the least that can match. Cut
    // to 35, the sample ends after "L", and its 0x01 bytes then rule out text.
    const std::string embeddedOpenType = std::string(34, '\x01') + "LP";
    const std::string embeddedOpenTypeCutShort = embeddedOpenType.substr(0, 35);
    // Literals with zero bytes need the sv suffix, or they would end at the first zero. Text is
    // the fallback after the signatures, which is why near misses such as "GIF88a" come out as
    // plain text while those with control bytes become application/octet-stream.
    const Case cases[] = {
        // HTML after white space, any case, ended by a space or ">".
        {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
        {"<!doctype html>", "text/html; charset=utf-8"},
        {" \t\r\n\x0C<html>", "text/html; charset=utf-8"},
        {"<HeAd ", "text/html; charset=utf-8"},
        {"<script>", "text/html; charset=utf-8"},
        {"<iframe>", "text/html; charset=utf-8"},
        {"<h1>", "text/html; charset=utf-8"},
        {"<div>", "text/html; charset=utf-8"},
        {"<font>", "text/html; charset=utf-8"},
        {"<table>", "text/html; charset=utf-8"},
        {"<a href=x>", "text/html; charset=utf-8"},
        {"<style>", "text/html; charset=utf-8"},
        {"<title>", "text/html; charset=utf-8"},
        {"<b>", "text/html; charset=utf-8"},
        {"<body>", "text/html; charset=utf-8"},
        {"<br>", "text/html; charset=utf-8"},
        {"<p>", "text/html; charset=utf-8"},
        {"<!-- x -->", "text/html; charset=utf-8"},
        {"<htmlx", "text/plain; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},      // nothing follows the tag
        {"\x0B<html>", "application/octet-stream"},  // vertical tab: not white space, not text
        {"<html\t>", "text/plain; charset=utf-8"},
        {"<\xC8TML>", "text/plain; charset=utf-8"},  // 0xC8 & 0xDF is not "H"
        // XML, case as written.
        {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"<?XML", "text/plain; charset=utf-8"},
        // Fixed bytes at the start.
        {"%PDF-1.7", "application/pdf"},
        {" %PDF-1.7", "text/plain; charset=utf-8"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\0a"sv, "text/plain; charset=utf-16be"},
        {"\xFF\xFE"
         "a\0"sv,
         "text/plain; charset=utf-16le"},
        {"\xFE\xFF", "text/plain; charset=utf-8"},  // too short for the byte-order mark
        {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
        {"\0\0\x01\0"sv, "image/x-icon"},
        {"\0\0\x02\0"sv, "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"GIF88a", "text/plain; charset=utf-8"},
        {"RIFF\xFF\0\0\0WEBPVP8 "sv, "image/webp"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"FORM\0\0\0\0AIFF"sv, "audio/aiff"},
        {"ID3\x04", "audio/mpeg"},
        {"OggS\0"sv, "application/ogg"},
        {"OggS\x01", "application/octet-stream"},
        {"MThd\0\0\0\x06"sv, "audio/midi"},
        {"RIFF\0\0\0\0AVI "sv, "video/avi"},
        {"RIFF\0\0\0\0WAVE"sv, "audio/wave"},
        {mp4, "video/mp4"},
        {mp4MinorVersionOnly, "application/octet-stream"},
        {mp4BoxBeyondSample, "application/octet-stream"},
        {mp4OddBoxSize, "application/octet-stream"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {embeddedOpenType, "application/vnd.ms-fontobject"},
        {embeddedOpenTypeCutShort, "application/octet-stream"},
        {"\0\x01\0\0"sv, "font/ttf"},
        {"OTTO", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"Rar!\x1A\x07\0"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x02\0"sv, "application/octet-stream"},
        {"\0asm"sv, "application/wasm"},
        // Text when no control byte follows the leading white space.
        {"", "text/plain; charset=utf-8"},
        {"   ", "text/plain; charset=utf-8"},
        {"plain words\r\n\t\x0C\x1B[0m", "text/plain; charset=utf-8"},
        {"caf\xC3\xA9", "text/plain; charset=utf-8"},
        {"a\0b"sv, "application/octet-stream"},
        {"a\x0B", "application/octet-stream"},
        {"a\x1C", "application/octet-stream"},
        {"a\x7F", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        // PrintToString escapes control bytes, so a failing binary sample stays readable in the
        // message.
        EXPECT_EQ(sniffContentType(c.bytes), c.expected)
            << "bytes: " << ::testing::PrintToString(std::string(c.bytes));
    }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
    std::string text(512, 'a');
    // The zero byte is the 513th and goes unseen; in the next check it is the 512th, the last byte
    // that counts.
    EXPECT_EQ(sniffContentType(text + '\0'), "text/plain; charset=utf-8");
    EXPECT_EQ(sniffContentType(std::string(511, 'a') + '\0'), "application/octet-stream");
    // White space that fills the sample leaves nothing to find after it.
    EXPECT_EQ(sniffContentType(std::string(512, ' ') + "<html>"), "text/plain; charset=utf-8");
    // 505 spaces and the six bytes of the tag make 511, so the closing ">" still lies inside the
    // sample.
    EXPECT_EQ(sniffContentType(std::string(505, ' ') + "<html>"), "text/html; charset=utf-8");
    // An MP4 box that ends beyond the sample does not match, even when the input holds it.
    std::string mp4(
        "\0\0\x02\x04"
        "ftypisom\0\0\0\0"s);
    // Fills the box to its stated 0x204 or 516 bytes, with "mp42" at offsets 512 to 515, just past
    // the sample.
    mp4 += std::string(0x204 - mp4.size() - 4, 'x') + "mp42";
    EXPECT_EQ(sniffContentType(mp4), "application/octet-stream");
    // The size becomes 0x01FC or 508, which fits the sample, but the brands inside that box are
    // all filler, and "mp42" now lies behind its end.
    mp4[2] = '\x01';
    mp4[3] = '\xFC';
    EXPECT_EQ(sniffContentType(mp4), "application/octet-stream");
    // Offset 0x1F8 is 504, the last four-byte brand slot of the 508-byte box, so this brand is
    // found.
    mp4.replace(0x1F8, 4, "mp41");
    EXPECT_EQ(sniffContentType(mp4), "video/mp4");
}

}  // namespace
}  // namespace depot::pipeline
