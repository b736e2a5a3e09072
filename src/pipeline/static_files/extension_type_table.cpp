// Reading the host's glob files and type lists line by line, checking their media types, and
// filling the table once.

#include "pipeline/static_files/extension_type_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/file_descriptor.hpp"
#include "support/text.hpp"
#include "support/unicode_lower_case.hpp"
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

// ---- Lower-casing ----

bool isAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII without a capital letter: text that lower-casing leaves as it is.
bool isAsciiLowerCase(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
}

// ---- Media types ----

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
        while (pos < written.size() && support::isSpaceOrTab(written[pos])) {
            ++pos;
        }
        if (pos == written.size()) {
            break;
        }
        if (written[pos] != ';') {
            return std::nullopt;
        }
        ++pos;
        while (pos < written.size() && support::isSpaceOrTab(written[pos])) {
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
                   support::asciiLower);
    for (const MediaParameter& parameter : parameters) {
        stored += "; ";
        std::transform(parameter.name.begin(), parameter.name.end(), std::back_inserter(stored),
                       support::asciiLower);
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
    const auto found = types_.find(extension);
    if (found != types_.end() && !found->second.asWritten.empty()) {
        return found->second.asWritten;
    }
    if (isAsciiLowerCase(extension)) {
        // Its own lower-case form: the lookup above found what is stored under that too.
        return found != types_.end() ? std::string_view(found->second.asLowerCase)
                                     : std::string_view();
    }
    return findLowerCase(extension);
}

bool ExtensionTypeTable::hasEntryAsWritten(std::string_view extension) const {
    const auto found = types_.find(extension);
    return found != types_.end() && !found->second.asWritten.empty();
}

std::string_view ExtensionTypeTable::findLowerCase(std::string_view extension) const {
    TypeMap::const_iterator found;
    if (!isAscii(extension)) {
        found = types_.find(support::lowerCaseUnicode(extension));
    } else if (extension.size() <= 32) {
        // Extensions are short; lower-case them on the stack rather than on the heap.
        std::array<char, 32> lowered{};
        std::transform(extension.begin(), extension.end(), lowered.begin(), support::asciiLower);
        found = types_.find(std::string_view(lowered.data(), extension.size()));
    } else {
        std::string lowered(extension);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), support::asciiLower);
        found = types_.find(lowered);
    }
    return found == types_.end() ? std::string_view() : std::string_view(found->second.asLowerCase);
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
        // Written in lower case, each once.
        types_[std::string(entry.extension)] = {std::string(entry.mediaType),
                                                std::string(entry.mediaType)};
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
    if (hasEntryAsWritten(extension)) {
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
        // Not `assign(".")`: GCC 12 warns falsely (-Wrestrict, GCC bug 105329) when it inlines the
        // copy of a one-character literal.
        extension.assign(1, '.').append(fields[i]);
        addEntry(extension, fields.front());
    }
}

void ExtensionTypeTable::addEntry(std::string_view extension, std::string_view mediaType) {
    std::optional<std::string> stored = storedMediaType(mediaType);
    if (!stored) {
        return;
    }
    types_[std::string(extension)].asWritten = *stored;
    types_[support::lowerCaseUnicode(extension)].asLowerCase = std::move(*stored);
}

}  // namespace depot::pipeline
