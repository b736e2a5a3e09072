#include "pipeline/static_files/extension_type_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/file_descriptor.hpp"
#include "transport/field_syntax.hpp"

namespace depot::pipeline {
namespace {

struct BuiltInEntry {
    std::string_view extension;
    std::string_view mediaType;
};

// Entered before any host file is read; their keys are already in lower case.
constexpr BuiltInEntry builtInEntries[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// ---- Unicode lower-casing ----

// Simple lower-case mappings of UnicodeData.txt (Unicode 14), as runs: every code point from
// `first` to `last` in steps of `stride` maps to itself plus `delta`. Stride-2 runs are the
// alternating upper/lower pairs of Latin Extended, Greek, Cyrillic and the like.
struct LowerCaseRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

constexpr LowerCaseRun lowerCaseRuns[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},     {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},   {0x1E900, 0x1E921, 34, 1}};

char32_t toLowerCodePoint(char32_t c) noexcept {
    const auto* const after =
        std::upper_bound(std::begin(lowerCaseRuns), std::end(lowerCaseRuns), c,
                         [](char32_t value, const LowerCaseRun& run) { return value < run.first; });
    if (after == std::begin(lowerCaseRuns)) {
        return c;
    }
    const LowerCaseRun& run = *(after - 1);
    if (c > run.last || (c - run.first) % run.stride != 0) {
        return c;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// Length of the well-formed UTF-8 sequence at the start of `text` (the Unicode Standard, table
// 3-7), with its code point in `decoded`; 0 when the first byte does not start one.
std::size_t decodeUtf8(std::string_view text, char32_t& decoded) noexcept {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(0);
    std::size_t length = 0;
    unsigned char low = 0x80;   // bounds of the second byte, narrowed to exclude overlong forms
    unsigned char high = 0xBF;  // and surrogates
    if (lead < 0x80) {
        decoded = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        decoded = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        decoded = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        decoded = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byteAt(1) < low || byteAt(1) > high) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byteAt(i);
        if (b < 0x80 || b > 0xBF) {
            return 0;
        }
        decoded = (decoded << 6) | (b & 0x3Fu);
    }
    return length;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool isAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- Media types ----

bool isOptionalWhiteSpace(char c) noexcept {
    return c == ' ' || c == '\t';
}

std::size_t tokenEnd(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && transport::isTokenChar(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    return pos;
}

// End of the quoted string that starts at `pos` (RFC 9110 5.6.4), or npos when it is not closed
// or holds a byte that neither qdtext nor quoted-pair admits.
std::size_t quotedStringEnd(std::string_view text, std::size_t pos) noexcept {
    const auto isQuotable = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); };
    for (++pos; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            return pos + 1;
        }
        if (c == '\\') {
            ++pos;
            if (pos == text.size() || !isQuotable(static_cast<unsigned char>(text[pos]))) {
                return std::string_view::npos;
            }
        } else if (!isQuotable(c)) {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

struct MediaParameter {
    std::string_view name;
    std::string_view value;
};

// ---- Host files ----

constexpr std::size_t lineBufferSize = 64 * 1024;

std::string_view withoutCarriageReturn(std::string_view line) noexcept {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Calls `takeLine` with every line of the file at `path`, without its line feed and a carriage
// return before it; a last line without a line feed counts too. Returns false when the file cannot
// be opened. Throws when a read fails or a line, with its line feed, does not fit in the 64 KiB
// buffer; the lines before that have been taken.
template <typename TakeLine>
[[nodiscard]] bool forEachLine(const std::string& path, TakeLine&& takeLine) {
    const support::FileDescriptor file = support::openForReading(path);
    if (!file) {
        return false;
    }
    const auto buffer = std::make_unique<char[]>(lineBufferSize);
    std::size_t used = 0;
    for (;;) {
        ssize_t got = 0;
        do {
            got = ::read(file.get(), buffer.get() + used, lineBufferSize - used);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            throw std::system_error(errno, std::system_category(), "read " + path);
        }
        if (got == 0) {
            if (used > 0) {
                takeLine(withoutCarriageReturn({buffer.get(), used}));
            }
            return true;
        }
        const std::size_t filled = used + static_cast<std::size_t>(got);
        std::size_t lineStart = 0;
        std::size_t searchFrom = used;  // the bytes before it hold no line feed
        while (const void* found =
                   std::memchr(buffer.get() + searchFrom, '\n', filled - searchFrom)) {
            const auto lineEnd =
                static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
            takeLine(withoutCarriageReturn({buffer.get() + lineStart, lineEnd - lineStart}));
            lineStart = lineEnd + 1;
            searchFrom = lineStart;
        }
        used = filled - lineStart;
        if (used == lineBufferSize) {
            throw std::length_error("read " + path + ": line does not fit in 64 KiB");
        }
        std::memmove(buffer.get(), buffer.get() + lineStart, used);
    }
}

// Length of the white-space character at the start of `text` (Unicode White_Space: the ASCII
// ones, NEL, NBSP and the space separators), or 0.
std::size_t whiteSpaceLength(std::string_view text) noexcept {
    static constexpr std::string_view multiByteSpaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
        return 0;
    }
    for (const std::string_view space : multiByteSpaces) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

// The fields of `line` between runs of white space.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t fieldStart = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t space = whiteSpaceLength(line.substr(pos));
        if (space == 0) {
            if (fieldStart == std::string_view::npos) {
                fieldStart = pos;
            }
            ++pos;
            continue;
        }
        if (fieldStart != std::string_view::npos) {
            fields.push_back(line.substr(fieldStart, pos - fieldStart));
            fieldStart = std::string_view::npos;
        }
        pos += space;
    }
    if (fieldStart != std::string_view::npos) {
        fields.push_back(line.substr(fieldStart));
    }
    return fields;
}

}  // namespace

HostTypeFiles standardHostTypeFiles() {
    return {
        .globFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
        .typeListFiles = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                          "/etc/httpd/conf/mime.types"},
    };
}

std::string lowerCaseUnicode(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = decodeUtf8(text, c);
        if (length == 0) {
            lowered.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        appendUtf8(lowered, toLowerCodePoint(c));
        text.remove_prefix(length);
    }
    return lowered;
}

std::optional<std::string> storedMediaType(std::string_view written) {
    // type ["/" subtype] *( OWS ";" OWS [ name "=" value ] ), after RFC 9110 8.3.1; empty
    // parameters are allowed there, so "text/plain;" is valid and names no parameter.
    std::size_t pos = tokenEnd(written, 0);
    if (pos == 0) {
        return std::nullopt;
    }
    if (pos < written.size() && written[pos] == '/') {
        const std::size_t subtypeEnd = tokenEnd(written, pos + 1);
        if (subtypeEnd == pos + 1) {
            return std::nullopt;
        }
        pos = subtypeEnd;
    }
    const std::string_view typeAndSubtype = written.substr(0, pos);

    std::vector<MediaParameter> parameters;
    for (;;) {
        while (pos < written.size() && isOptionalWhiteSpace(written[pos])) {
            ++pos;
        }
        if (pos == written.size()) {
            break;
        }
        if (written[pos] != ';') {
            return std::nullopt;
        }
        ++pos;
        while (pos < written.size() && isOptionalWhiteSpace(written[pos])) {
            ++pos;
        }
        if (pos == written.size() || written[pos] == ';') {
            continue;
        }
        const std::size_t nameEnd = tokenEnd(written, pos);
        if (nameEnd == pos || nameEnd == written.size() || written[nameEnd] != '=') {
            return std::nullopt;
        }
        const std::size_t valueStart = nameEnd + 1;
        const std::size_t valueEnd = valueStart < written.size() && written[valueStart] == '"'
                                         ? quotedStringEnd(written, valueStart)
                                         : tokenEnd(written, valueStart);
        if (valueEnd == std::string_view::npos || valueEnd == valueStart) {
            return std::nullopt;
        }
        const MediaParameter parameter{written.substr(pos, nameEnd - pos),
                                       written.substr(valueStart, valueEnd - valueStart)};
        // RFC 9110 5.6.6: parameter names are case-insensitive.
        if (std::any_of(parameters.begin(), parameters.end(), [&](const MediaParameter& earlier) {
                return transport::equalsIgnoreCase(earlier.name, parameter.name);
            })) {
            return std::nullopt;
        }
        parameters.push_back(parameter);
        pos = valueEnd;
    }

    const bool namesCharset =
        std::any_of(parameters.begin(), parameters.end(), [](const MediaParameter& parameter) {
            return transport::equalsIgnoreCase(parameter.name, "charset");
        });
    if (!written.starts_with("text/") || namesCharset) {
        return std::string(written);
    }
    std::string stored;
    stored.reserve(written.size() + 16);
    std::transform(typeAndSubtype.begin(), typeAndSubtype.end(), std::back_inserter(stored),
                   asciiLower);
    for (const MediaParameter& parameter : parameters) {
        stored += "; ";
        std::transform(parameter.name.begin(), parameter.name.end(), std::back_inserter(stored),
                       asciiLower);
        stored += '=';
        stored += parameter.value;
    }
    stored += "; charset=utf-8";
    return stored;
}

// ---- ExtensionTypeTable ----

ExtensionTypeTable::ExtensionTypeTable(HostTypeFiles files) : files_(std::move(files)) {}

ExtensionTypeTable& ExtensionTypeTable::processWide() {
    static ExtensionTypeTable table(standardHostTypeFiles());
    return table;
}

std::string_view ExtensionTypeTable::find(std::string_view extension) {
    if (state_.load(std::memory_order_acquire) != FillState::filled) {
        fillOnce();
    }
    if (const auto found = exact_.find(extension); found != exact_.end()) {
        return found->second;
    }
    return findLowerCase(extension);
}

std::string_view ExtensionTypeTable::findLowerCase(std::string_view extension) const {
    TypeMap::const_iterator found;
    if (!isAscii(extension)) {
        found = lower_.find(lowerCaseUnicode(extension));
    } else if (extension.size() <= 32) {
        // Extensions are short; lower-case them on the stack rather than on the heap.
        std::array<char, 32> lowered{};
        std::transform(extension.begin(), extension.end(), lowered.begin(), asciiLower);
        found = lower_.find(std::string_view(lowered.data(), extension.size()));
    } else {
        std::string lowered(extension);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), asciiLower);
        found = lower_.find(lowered);
    }
    return found == lower_.end() ? std::string_view() : std::string_view(found->second);
}

void ExtensionTypeTable::fillOnce() {
    const std::lock_guard lock(fillMutex_);
    if (state_.load(std::memory_order_relaxed) == FillState::filled) {
        return;  // another caller filled it while this one waited
    }
    state_.store(FillState::filling, std::memory_order_relaxed);
    // A failed fill still counts as done: what it stored stays, and it is not tried again.
    struct MarkFilled {
        std::atomic<FillState>& state;
        ~MarkFilled() { state.store(FillState::filled, std::memory_order_release); }
    } markFilled{state_};
    fill();
}

void ExtensionTypeTable::fill() {
    for (const BuiltInEntry& entry : builtInEntries) {
        exact_.emplace(entry.extension, entry.mediaType);
        lower_.emplace(entry.extension, entry.mediaType);
    }
    for (const std::string& path : files_.globFiles) {
        if (forEachLine(path, [this](std::string_view line) { takeGlobLine(line); })) {
            return;  // the first glob file that opens is the only source, even an empty one
        }
    }
    for (const std::string& path : files_.typeListFiles) {
        (void)forEachLine(path, [this](std::string_view line) { takeTypeListLine(line); });
    }
}

void ExtensionTypeTable::takeGlobLine(std::string_view line) {
    // weight:type:glob[:flags...]
    std::array<std::string_view, 3> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    while (count < fields.size()) {
        const std::size_t colon = line.find(':', start);
        fields[count++] = line.substr(start, colon - start);
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    const auto [weight, mediaType, glob] = fields;
    if (count < 3 || weight.empty() || weight.front() == '#' || glob.size() < 3 ||
        !glob.starts_with("*.")) {
        return;
    }
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) {
        return;  // a pattern, not a plain extension
    }
    if (exact_.contains(extension)) {
        return;  // the built-in entries and earlier lines win
    }
    addEntry(extension, mediaType);
}

void ExtensionTypeTable::takeTypeListLine(std::string_view line) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() <= 1 || fields.front().starts_with('#')) {
        return;
    }
    std::string extension;
    for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
        extension.assign(".").append(fields[i]);
        addEntry(extension, fields.front());
    }
}

void ExtensionTypeTable::addEntry(std::string_view extension, std::string_view mediaType) {
    std::optional<std::string> stored = storedMediaType(mediaType);
    if (!stored) {
        return;
    }
    exact_.insert_or_assign(std::string(extension), *stored);
    lower_.insert_or_assign(lowerCaseUnicode(extension), std::move(*stored));
}

}  // namespace depot::pipeline
