#pragma once

// The table from file-name extensions to media types: built-in entries, extended once from the
// host's MIME files.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace depot::pipeline {

// The host files an ExtensionTypeTable extends its built-in entries from.
struct HostTypeFiles {
    // Glob files of the shared MIME-info database ("weight:type:glob" lines), in order of
    // preference. The first one that opens is the only host file read, even when it is empty.
    std::vector<std::string> globFiles;
    // Classic type lists ("type ext ext ..." lines), read in order only when no glob file opens.
    // A later file overrides an earlier one, built-in entries included.
    std::vector<std::string> typeListFiles;
};

// The places where Linux hosts keep their MIME type files.
[[nodiscard]] HostTypeFiles standardHostTypeFiles();

// Maps file-name extensions (with their leading dot, such as ".html") to media types: the 16
// built-in entries, extended once, on the first lookup, from the host files it was given.
//
// The fill runs at most once, under a mutex; callers that arrive meanwhile wait for it and then
// see the whole table. Afterwards the table is only read, and a lookup takes no lock.
class ExtensionTypeTable {
public:
    explicit ExtensionTypeTable(HostTypeFiles files);
    ExtensionTypeTable(const ExtensionTypeTable&) = delete;
    ExtensionTypeTable& operator=(const ExtensionTypeTable&) = delete;

    // The table of this process, over standardHostTypeFiles().
    [[nodiscard]] static ExtensionTypeTable& processWide();

    // The media type of `extension`: the entry stored under it as written, else the entry stored
    // under its lower-case form; an empty view when neither exists. The view stays valid for the
    // life of the table.
    //
    // The first call fills the table. A host file that cannot be read to its end (a read error,
    // a line that does not fit in 64 KiB) makes that call throw; the entries stored before the
    // failure stay, the table counts as filled, and no later call throws or fills again.
    [[nodiscard]] std::string_view find(std::string_view extension);

private:
    enum class FillState : unsigned char { notFilled, filling, filled };

    // Looks keys up by string_view without building a std::string. FNV-1a: extensions are a few
    // bytes long, which it hashes in a fraction of the time of the standard hash.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            std::uint64_t hash = 14695981039346656037U;
            for (const char c : key) {
                hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211U;
            }
            return static_cast<std::size_t>(hash);
        }
    };
    // The types stored under one key: for the extension written exactly so, and for the
    // extensions whose lower-case form it is; empty where none is stored. One map holds both, so
    // that an extension that is its own lower-case form, as most are, takes one lookup.
    struct StoredTypes {
        std::string asWritten;
        std::string asLowerCase;
    };
    using TypeMap = std::unordered_map<std::string, StoredTypes, KeyHash, std::equal_to<>>;

    void fillOnce();
    void fill();
    void takeGlobLine(std::string_view line);
    void takeTypeListLine(std::string_view line);
    void addEntry(std::string_view extension, std::string_view mediaType);
    [[nodiscard]] bool hasEntryAsWritten(std::string_view extension) const;
    [[nodiscard]] std::string_view findLowerCase(std::string_view extension) const;

    const HostTypeFiles files_;
    // Set to filled with release order once the fill has ended, so that a reader that loads it
    // with acquire order sees the map whole without taking fillMutex_.
    std::atomic<FillState> state_{FillState::notFilled};
    std::mutex fillMutex_;  // held for the whole fill
    TypeMap types_;         // written only during the fill
};

// The form in which a media type from a host file is stored, or nothing when it is not a valid
// media type: a token, optionally "/" and a second token, then parameters ("; name=value", the
// value a token or a quoted string, each name at most once). A type that begins with "text/" and
// names no charset gets "; charset=utf-8" appended to its canonical form (type, subtype and
// parameter names in lower case); any other type is kept as written.
[[nodiscard]] std::optional<std::string> storedMediaType(std::string_view written);

}  // namespace depot::pipeline
