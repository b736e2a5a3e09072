/*
 * Exercises the table that maps file extensions to media types, and the check that a type passes
 * before it is stored. Constructing a table names the candidate host files; the first find reads
 * them, which is why errors and races are tested on lookups and not on construction. Glob files
 * are tried first and the first to open ends the search, while type lists are read in turn if none
 * opens. The two sources rank differently: built-in entries win over glob files but lose to type
 * lists. Tests share expectLookups and fixture files, except for one that writes its own file.
 */
#include "pipeline/static_files/extension_type_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace depot::pipeline {
namespace {

// Without DEPOT_SOURCE_DIR the path is relative, so the tests must then run from the directory
// that holds fixtures/. An empty name yields the fixture directory itself, which the failed-fill
// test uses as an unreadable file.
std::string fixture(std::string_view name) {
    const char* sourceDir = std::getenv("DEPOT_SOURCE_DIR");
    const std::string base =
        sourceDir != nullptr ? std::string(sourceDir) + "/tests/fixtures/mime/" : "fixtures/mime/";
    return base + std::string(name);
}

// An empty expected type means that the table has no entry for the extension.
struct Lookup {
    std::string_view extension;
    std::string_view expected;
};

// Lookups run in the order listed, and on a fresh table the first one also triggers the fill. An
// exception from it is not caught here, so tests that expect one provoke it before they call this.
void expectLookups(ExtensionTypeTable& table, std::initializer_list<Lookup> lookups) {
    for (const Lookup& lookup : lookups) {
        EXPECT_EQ(table.find(lookup.extension), lookup.expected)
            << "extension " << lookup.extension;
    }
}

// With no host files just the built-in entries can answer. The extension is matched whole, with
// its dot and without trimming, so "html" and ".html " both miss.
TEST(ExtensionTypeTable, BuiltInEntriesMatchExactlyThenInLowerCase) {
    ExtensionTypeTable table(HostTypeFiles{});
    expectLookups(table, {
                             {".html", "text/html; charset=utf-8"},
                             {".HTML", "text/html; charset=utf-8"},
                             {".Html", "text/html; charset=utf-8"},
                             {".htm", "text/html; charset=utf-8"},
                             {".js", "text/javascript; charset=utf-8"},
                             {".MJS", "text/javascript; charset=utf-8"},
                             {".css", "text/css; charset=utf-8"},
                             {".xml", "text/xml; charset=utf-8"},
                             {".avif", "image/avif"},
                             {".JPG", "image/jpeg"},
                             {".svg", "image/svg+xml"},
                             {".wasm", "application/wasm"},
                             {".json", "application/json"},
                             {"", ""},
                             {"html", ""},
                             {".", ""},
                             {".bin", ""},
                             {".html ", ""},
                         });
}

// A glob file that cannot be opened is passed over without an error, and the next one is tried.
// The .foo row shows that the type list was left alone: the test that reads the lists finds a type
// for it.
TEST(ExtensionTypeTable, FirstGlobFileThatOpensIsTheOnlyHostSource) {
    ExtensionTypeTable table({
        .globFiles = {fixture("missing-globs2"), fixture("globs2")},
        .typeListFiles = {fixture("mime.types")},
    });
    expectLookups(table, {
                             // Built-in entries and earlier lines win over later lines.
                             {".html", "text/html; charset=utf-8"},
                             {".dup", "text/x-first; charset=utf-8"},
                             // Only plain "*.ext" globs with at least one character count.
                             {".[ab]", ""},
                             {".a?c", ""},
                             {".tar.*", ""},
                             {"Makefile", ""},
                             {".", ""},
                             {".mk", "text/x-makefile; charset=utf-8"},
                             {".noweight", ""},
                             {".commented", ""},
                             {".bad", ""},
                             {".crlf", "application/x-crlf"},
                             {".latin", "text/plain; charset=latin1"},
                             {".mixed", "text/x-mixed; charset=utf-8"},
                             {".TeX", "application/x-tex"},
                             {".tex", "application/x-tex"},
                             {".TEX", "application/x-tex"},
                             {".last", "application/x-last"},
                             // The weight is text that is never read as a number: a weight
                             // beyond 64 bits cannot wrap around into anything.
                             {".hugeweight", "application/x-huge-weight"},
                             {".hugerweight", "application/x-huger-weight"},
                             // The type list is not read once a glob file has opened.
                             {".foo", ""},
                         });
}

// What ends the search is that a file opens, not that it yields entries. The .dup row proves it,
// because globs2 holds that extension, as the test before shows, yet it is not found here.
TEST(ExtensionTypeTable, EmptyGlobFileStillEndsTheFill) {
    ExtensionTypeTable table({
        .globFiles = {fixture("empty-globs2"), fixture("globs2")},
        .typeListFiles = {fixture("mime.types")},
    });
    expectLookups(table, {{".html", "text/html; charset=utf-8"}, {".dup", ""}, {".foo", ""}});
}

// Here host entries replace built-in ones, the reverse of glob files. An override must reach both
// the map of extensions as written and the one of lower-case forms; if it reached just the first,
// .HTML would still give the built-in type. Built-in entries that no list names, such as .js,
// stay.
TEST(ExtensionTypeTable, TypeListsAreReadInOrderWhenNoGlobFileOpens) {
    ExtensionTypeTable table({
        .globFiles = {fixture("missing-globs2")},
        .typeListFiles = {fixture("missing.types"), fixture("mime.types"),
                          fixture("later-mime.types")},
    });
    expectLookups(table, {
                             {".foo", "text/x-foo; charset=utf-8"},
                             // A type list overrides built-in entries, in both maps.
                             {".html", "application/x-override-html"},
                             {".HTML", "application/x-override-html"},
                             {".htm", "application/x-override-html"},
                             {".js", "text/javascript; charset=utf-8"},
                             {".m1", "application/x-multi"},
                             {".m3", "application/x-multi"},
                             {".m4", ""},
                             {".is", ""},
                             {".commented", ""},
                             {".bad", ""},
                             {".TYPES-Only", "text/x-list; charset=utf-8"},
                             {".types-only", "text/x-list; charset=utf-8"},
                             // Non-ASCII extensions are lower-cased by Unicode rules.
                             {".\u00C4PFEL", "image/x-umlaut"},
                             {".\u00E4pfel", "image/x-umlaut"},
                             {".\u00C4pfel", "image/x-umlaut"},
                             {".nbsp", "application/x-nbsp"},
                             // A later file overrides an earlier one.
                             {".over", "application/x-later-file"},
                         });
}

// An extension written as stored finds that entry, even where its lower-case form holds another
// type; any other spelling finds the entry of its lower-case form, the last one stored.
TEST(ExtensionTypeTable, AnExtensionAsWrittenWinsOverItsLowerCaseForm) {
    // The fixture gives .first and .FIRST different types. Each is found as written, while .First
    // matches neither spelling and falls back to the lower-case form, where the upper-case entry
    // was stored last and so wins.
    ExtensionTypeTable table({.globFiles = {}, .typeListFiles = {fixture("case-mime.types")}});
    expectLookups(table, {
                             {".first", "application/x-first-lower"},
                             {".FIRST", "application/x-first-upper"},
                             {".First", "application/x-first-upper"},
                             {".Mixed", "application/x-mixed-only"},
                             {".mixed", "application/x-mixed-only"},
                             {".MIXED", "application/x-mixed-only"},
                             {".mixe", ""},
                         });
}

TEST(ExtensionTypeTable, FailedFillThrowsOnceAndKeepsWhatItStored) {
    // A directory opens but cannot be read.
    ExtensionTypeTable table({.globFiles = {fixture("")}, .typeListFiles = {}});
    // The first lookup runs the fill, so the read error surfaces here even though .html is a
    // built-in entry.
    EXPECT_THROW((void)table.find(".html"), std::system_error);
    // These lookups must not throw: a failed fill is not tried again, and the entries stored
    // before it stay usable.
    expectLookups(table,
                  {{".html", "text/html; charset=utf-8"}, {".HTML", "text/html; charset=utf-8"}});
}

// The limit counts the line feed: 65535 characters plus the feed make exactly 65536 bytes and fit,
// while 65536 characters plus the feed are one byte too many. Entries ahead of the overlong line
// are kept, and reading stops there, so the line after it is not stored either.
TEST(ExtensionTypeTable, LineMustFitIn64KiBWithItsLineFeed) {
    const std::string path = ::testing::TempDir() + "extension_type_table_long_lines.types";
    {
        // The inner block closes the stream, so that the whole file is written out before the
        // table reads it.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        const std::string fits = "application/x-fits fits";
        // The padding is spaces, which separate fields in a type list, so the line grows to its
        // full length without gaining another extension.
        file << fits << std::string(65535 - fits.size(), ' ') << '\n';
        file << "application/x-before before\n";
        const std::string tooLong = "application/x-long long";
        file << tooLong << std::string(65536 - tooLong.size(), ' ') << '\n';
        file << "application/x-after after\n";
    }
    ExtensionTypeTable table({.globFiles = {}, .typeListFiles = {path}});
    // The fill fails on the third line, after .fits was stored, so this lookup throws and the same
    // one below succeeds.
    EXPECT_THROW((void)table.find(".fits"), std::length_error);
    expectLookups(table, {
                             {".fits", "application/x-fits"},
                             {".before", "application/x-before"},
                             {".long", ""},
                             {".after", ""},
                         });
    std::remove(path.c_str());
}

TEST(ExtensionTypeTable, ConcurrentFirstLookupsAllSeeTheWholeTable) {
    ExtensionTypeTable table({
        .globFiles = {},
        .typeListFiles = {fixture("mime.types"), fixture("later-mime.types")},
    });
    // Sized before any thread starts, because each thread holds a reference to its own element and
    // growth would move them.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::string& result : seen) {
        threads.emplace_back([&table, &result] { result = table.find(".over"); });
    }
    // Joining makes each thread's write to its element visible here, so the results can be read
    // without a lock.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& result : seen) {
        EXPECT_EQ(result, "application/x-later-file");
    }
}

// A type starting with lower-case "text/" and lacking a charset is written anew, with its subtype
// and parameter names in lower case and the charset appended: "text/plain; Format=flowed" becomes
// "text/plain; format=flowed; charset=utf-8". Other accepted types keep their exact spelling,
// including "TEXT/plain", as the prefix is compared by case. Parameter names are compared without
// case, so "a=1; A=2" is refused as a duplicate. A quoted value may hold a semicolon or an escaped
// quote, but blanks around the equals sign are refused.
TEST(StoredMediaType, ValidatesAndAddsUtf8CharsetToTextTypes) {
    struct Case {
        std::string_view written;
        std::optional<std::string_view> stored;
    };
    const Case cases[] = {
        {"application/json", "application/json"},
        {"application", "application"},
        {"Image/PNG", "Image/PNG"},
        {"text/x-foo", "text/x-foo; charset=utf-8"},
        {"text/X-Foo", "text/x-foo; charset=utf-8"},
        {"text/plain;", "text/plain; charset=utf-8"},
        {"text/plain; charset=latin1", "text/plain; charset=latin1"},
        {"text/plain;CHARSET=\"x\"", "text/plain;CHARSET=\"x\""},
        {"text/plain; Format=flowed", "text/plain; format=flowed; charset=utf-8"},
        {"TEXT/plain", "TEXT/plain"},
        {"application/x; a=1 ;b=\"q \\\" ;\"", "application/x; a=1 ;b=\"q \\\" ;\""},
        {"", std::nullopt},
        {"/plain", std::nullopt},
        {"text/", std::nullopt},
        {"text/plain/x", std::nullopt},
        {"not a type", std::nullopt},
        {"text/plain; charset", std::nullopt},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; charset = utf-8", std::nullopt},
        {"text/plain; a=1; A=2", std::nullopt},
        {"text/plain; a=\"open", std::nullopt},
        {"text/plain; a=b c", std::nullopt},
        {"text/plain, text/html", std::nullopt},
        {"text/pl@in", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> stored = storedMediaType(c.written);
        // This has to be an ASSERT: once both sides agree on having a value, the expected one can
        // be dereferenced below whenever the stored one exists.
        ASSERT_EQ(stored.has_value(), c.stored.has_value()) << "written: " << c.written;
        if (stored) {
            EXPECT_EQ(*stored, *c.stored) << "written: " << c.written;
        }
    }
}

}  // namespace
}  // namespace depot::pipeline
