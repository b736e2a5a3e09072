// The extension lookup, and content sniffing after the signature tables of WHATWG MIME Sniffing.

#include "pipeline/static_files/media_types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "pipeline/static_files/extension_type_table.hpp"

namespace depot::pipeline {

std::string_view typeForExtension(std::string_view extension) {
    return ExtensionTypeTable::processWide().find(extension);
}

namespace {

// The signature tables of the WHATWG MIME Sniffing standard (sections 7.1 to 7.3), with the
// additions of AVI, WebM, the font formats and WebAssembly, tested in this order.

constexpr std::size_t sniffLength = 512;

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";
constexpr std::string_view binaryType = "application/octet-stream";

// Tag openings that mark HTML when a space or ">" follows; letters match either case.
constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Bytes that a pattern must equal where its mask has 0xFF; a 0x00 in the mask admits any byte. The
// pattern begins `offset` bytes into the data, and every byte before it is admitted too.
struct MaskedSignature {
    std::string_view pattern;
    std::string_view mask;
    std::string_view mediaType;
    std::size_t offset = 0;
};

using namespace std::string_view_literals;

// Signatures tested at offset 0, before and after the MP4 rule; "\0"sv keeps the NUL bytes in
// the views.
constexpr MaskedSignature signaturesBeforeMp4[] = {
    {"%PDF-", "\xFF\xFF\xFF\xFF\xFF", "application/pdf"},
    {"%!PS-Adobe-", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "application/postscript"},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"},
    {"\0\0\x01\0"sv, "\xFF\xFF\xFF\xFF", "image/x-icon"},
    {"\0\0\x02\0"sv, "\xFF\xFF\xFF\xFF", "image/x-icon"},
    {"BM", "\xFF\xFF", "image/bmp"},
    {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
    {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "image/png"},
    {"\xFF\xD8\xFF", "\xFF\xFF\xFF", "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {"OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {"MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr MaskedSignature signaturesAfterMp4[] = {
    {"\x1A\x45\xDF\xA3", "\xFF\xFF\xFF\xFF", "video/webm"},
    // Embedded OpenType: the magic number "LP" at offset 34.
    {"LP", "\xFF\xFF", "application/vnd.ms-fontobject", 34},
    {"\0\x01\0\0"sv, "\xFF\xFF\xFF\xFF", "font/ttf"},
    {"OTTO", "\xFF\xFF\xFF\xFF", "font/otf"},
    {"ttcf", "\xFF\xFF\xFF\xFF", "font/collection"},
    {"wOFF", "\xFF\xFF\xFF\xFF", "font/woff"},
    {"wOF2", "\xFF\xFF\xFF\xFF", "font/woff2"},
    {"\x1F\x8B\x08", "\xFF\xFF\xFF", "application/x-gzip"},
    {"PK\x03\x04", "\xFF\xFF\xFF\xFF", "application/zip"},
    {"Rar!\x1A\x07\0"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\0"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "application/x-rar-compressed"},
    {"\0asm"sv, "\xFF\xFF\xFF\xFF", "application/wasm"},
};

template <std::size_t N>
constexpr bool masksFitPatterns(const MaskedSignature (&signatures)[N]) {
    for (const MaskedSignature& signature : signatures) {
        if (signature.pattern.size() != signature.mask.size()) {
            return false;
        }
    }
    return true;
}
static_assert(masksFitPatterns(signaturesBeforeMp4) && masksFitPatterns(signaturesAfterMp4));

// The bytes that data matched by a signature at offset 0 can begin with, and 0x00, with which the
// MP4 rule's box size (at most the sample's 512 bytes) begins. Data that begins with any other byte
// can match only the signatures that start further in, and most data does.
constexpr std::array<bool, 256> openingBytes = [] {
    std::array<bool, 256> table{};
    table[0] = true;
    const auto markOpenings = [&table](const auto& signatures) {
        for (const MaskedSignature& signature : signatures) {
            if (signature.offset != 0) {
                continue;
            }
            const auto mask = static_cast<unsigned char>(signature.mask[0]);
            const auto first = static_cast<unsigned char>(signature.pattern[0]);
            for (std::size_t byte = 0; byte < table.size(); ++byte) {
                table[byte] = table[byte] || (byte & mask) == (first & mask);
            }
        }
    };
    markOpenings(signaturesBeforeMp4);
    markOpenings(signaturesAfterMp4);
    return table;
}();

bool matches(std::string_view data, const MaskedSignature& signature) noexcept {
    if (data.size() < signature.offset + signature.pattern.size()) {
        return false;  // every byte of a signature must be present, masked or not
    }
    data.remove_prefix(signature.offset);
    for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
        const auto mask = static_cast<unsigned char>(signature.mask[i]);
        if ((static_cast<unsigned char>(data[i]) & mask) !=
            (static_cast<unsigned char>(signature.pattern[i]) & mask)) {
            return false;
        }
    }
    return true;
}

bool isHtmlTag(std::string_view data, std::string_view tag) noexcept {
    if (data.size() < tag.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (tag[i] >= 'A' && tag[i] <= 'Z') {
            c &= 0xDF;  // upper-cases an ASCII letter; no other byte becomes one
        }
        if (c != static_cast<unsigned char>(tag[i])) {
            return false;
        }
    }
    const char after = data[tag.size()];
    return after == ' ' || after == '>';
}

// WHATWG MIME Sniffing 6.2.1: an "ftyp" box whose size fits the sample and one of whose brands,
// the minor version at offset 12 aside, begins with "mp4".
bool matchesMp4(std::string_view data) noexcept {
    if (data.size() < 12) {
        return false;
    }
    std::uint32_t boxSize = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        boxSize = (boxSize << 8) | static_cast<unsigned char>(data[i]);
    }
    if (boxSize % 4 != 0 || boxSize > data.size() || data.substr(4, 4) != "ftyp") {
        return false;
    }
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset != 12 && data.substr(offset, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Text holds no byte that is a control character other than TAB, LF, FF, CR and ESC.
bool isBinaryByte(unsigned char c) noexcept {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool isSniffWhiteSpace(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

}  // namespace

std::string_view sniffContentType(std::string_view leadingBytes) {
    const std::string_view data = leadingBytes.substr(0, sniffLength);
    std::size_t firstNonWhiteSpace = 0;
    while (firstNonWhiteSpace < data.size() && isSniffWhiteSpace(data[firstNonWhiteSpace])) {
        ++firstNonWhiteSpace;
    }
    const std::string_view afterWhiteSpace = data.substr(firstNonWhiteSpace);

    // Every markup signature opens with "<": other data skips the whole list.
    if (afterWhiteSpace.starts_with('<')) {
        for (const std::string_view tag : htmlTags) {
            if (isHtmlTag(afterWhiteSpace, tag)) {
                return htmlType;
            }
        }
        if (afterWhiteSpace.starts_with("<?xml")) {
            return "text/xml; charset=utf-8";
        }
    }
    const bool mayMatchAtStart =
        !data.empty() && openingBytes[static_cast<unsigned char>(data.front())];
    const auto matchesSignature = [&](const MaskedSignature& signature) {
        return (mayMatchAtStart || signature.offset != 0) && matches(data, signature);
    };
    for (const MaskedSignature& signature : signaturesBeforeMp4) {
        if (matchesSignature(signature)) {
            return signature.mediaType;
        }
    }
    if (mayMatchAtStart && matchesMp4(data)) {
        return "video/mp4";
    }
    for (const MaskedSignature& signature : signaturesAfterMp4) {
        if (matchesSignature(signature)) {
            return signature.mediaType;
        }
    }
    for (const char c : afterWhiteSpace) {
        if (isBinaryByte(static_cast<unsigned char>(c))) {
            return binaryType;
        }
    }
    return textType;
}

}  // namespace depot::pipeline
