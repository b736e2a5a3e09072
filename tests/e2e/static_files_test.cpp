/*
 * Runs real HTTP requests over sockets against a server built on a directory tree and compares
 * status, headers and body with fixed expectations. Tests of the StaticFiles fixture share one
 * tree, router and server, made once before the first of them, and mostly go through fetch(),
 * which opens a connection for each request. Tests that pipeline requests or compare raw bytes
 * drive a RawClient themselves. The suites that truncate a file during a transfer, load the server
 * heavily or need a broken root build their own tree and server, so the shared one stays
 * untouched. Multipart answers are taken apart by boundaryOf() and splitParts().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/server_assembly.hpp"
#include "support/run_mode.hpp"
#include "support/test_server.hpp"

namespace depot {
namespace {

using testing::ParsedResponse;
using testing::RawClient;
using testing::TestServer;

// Each byte is the digit of its own offset, so a range can be read off the body: bytes 7-9 are
// "789".
constexpr std::string_view ten = "0123456789";
constexpr std::string_view tenModified = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777
// One second is the smallest step an HTTP date can express, so this is the closest date that still
// counts as older than the file.
constexpr std::string_view tenSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view docsModified = "Sun, 09 Sep 2001 01:46:40 GMT";  // 1000000000
constexpr std::string_view indexBody = "<h1>home</h1>\n";
constexpr std::string_view siteIndexBody = "<h1>site</h1>\n";
// The body expected with a 404 for a directory that exists but has no usable index. A path that
// does not exist gets a 404 with an empty body instead, which lets the tests tell the two apart.
constexpr std::string_view listing = "<pre>\n</pre>\n";
constexpr std::string_view css = "text/css; charset=utf-8";
constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";

// 100,000 bytes in which every ten bytes name their own offset: "X00050000X" sits at 50000.
std::string bigContent() {
    std::string content;
    content.reserve(100'000);
    // A piece is ten characters plus the terminating null, so 11 bytes are written. The largest
    // offset, 99990, fits the eight digits, which keeps each piece exactly ten bytes long.
    char piece[16];
    for (int offset = 0; offset < 100'000; offset += 10) {
        std::snprintf(piece, sizeof piece, "X%08dX", offset);
        content += piece;
    }
    return content;
}

void writeFile(const std::string& path, std::string_view content) {
    // The temporary stream is closed at the end of the statement, so the content has reached the
    // file before the caller dates it or requests it. Writing also renews the modification time,
    // so setModified() has to come after this.
    std::ofstream(path, std::ios::binary) << content;
}

void setModified(const std::string& path, std::time_t seconds) {
    // The first entry is the access time, left as it is, and the second is the modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    // A failed assertion returns from this helper only; the caller is marked as failed but carries
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One server over a tree made for the suite:
//   index.html  ten.css ("0123456789")  a b.css  empty.css  epoch.css  big.json  report.zzq (PDF)
//   docs/ (empty)  site/index.html  sub/index.html/ (a directory)
class StaticFiles : public ::testing::Test {
protected:
    // Runs once for the whole suite. The tree has to be complete and dated before the tests start,
    // because they compare exact dates.
    static void SetUpTestSuite() {
        support::setRunModeForTesting(support::RunMode::test);
        std::string pattern = ::testing::TempDir() + "static_files_XXXXXX";
        // mkdtemp replaces the X's in place, so `pattern` holds the real directory name only after
        // this call and is copied to root_ afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = new std::string(pattern);
        const std::string& r = *root_;
        writeFile(r + "/index.html", indexBody);
        writeFile(r + "/ten.css", ten);
        writeFile(r + "/a b.css", "space");
        writeFile(r + "/empty.css", "");
        writeFile(r + "/epoch.css", ten);
        writeFile(r + "/big.json", bigContent());
        writeFile(r + "/report.zzq", "%PDF-1.7\nbody");
        // mkdir creates one level at a time, so "/sub" has to stand before "/sub/index.html" in
        // this list.
        for (const char* dir : {"/docs", "/site", "/sub", "/sub/index.html"}) {
            ASSERT_EQ(::mkdir((r + dir).c_str(), 0755), 0);
        }
        writeFile(r + "/site/index.html", siteIndexBody);
        setModified(r + "/ten.css", 784111777);
        setModified(r + "/epoch.css", 0);
        // Creating an entry in a directory renews its modification time, so a file added to docs/
        // after this line would break the date expected for it.
        setModified(r + "/docs", 1000000000);
        // release() gives up the smart pointer's ownership; from here on TearDownTestSuite() has
        // to delete the router.
        router_ = app::assembleRouter(r).release();
        server_ = new TestServer(*router_);
    }

    static void TearDownTestSuite() {
        // Goes backwards through the set-up: the server ends first, while the router and the files
        // it answers from still exist.
        delete server_;
        delete router_;
        std::filesystem::remove_all(*root_);
        delete root_;
    }

    // Sends one request with `headers` (each line ending in CRLF) and reads its answer.
    static ParsedResponse fetch(std::string_view target,
                                std::string_view headers = "",
                                std::string_view method = "GET") {
        // A fresh connection for each call keeps leftover bytes of one answer from being read as
        // the start of the next.
        RawClient client(server_->port());
        // The last CRLF forms the blank line that ends the head. If `headers` lacked its own final
        // CRLF, this one would merely end that header line and the server would go on waiting for
        // the rest.
        client.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                    std::string(headers) + "\r\n");
        // An answer to HEAD can state a Content-Length with no body behind it, so the reader has
        // to be told not to wait for those bytes.
        return testing::parseResponse(client.readResponse(method == "HEAD"));
    }

    // These are static because the suite's set-up and tear-down are static functions and gtest
    // creates a new fixture object for each test.
    static std::string* root_;
    static pipeline::Router* router_;
    static TestServer* server_;
};

std::string* StaticFiles::root_ = nullptr;
pipeline::Router* StaticFiles::router_ = nullptr;
TestServer* StaticFiles::server_ = nullptr;

// The redirects are relative to the requested URL: "./" for "/site/index.html" leads to "/site/",
// "docs/" for "/docs" leads to "/docs/", and "../ten.css" for "/ten.css/" leads to "/ten.css". The
// query is carried over. Dot segments are resolved without climbing above the root, so
// "/../../ten.css" is the same file as "/ten.css", while "/../etc/passwd" is looked up inside the
// tree and not found.
TEST_F(StaticFiles, PathAnswers) {
    const struct {
        std::string_view target;
        int status;
        std::string_view location;
        std::string_view contentType;
        std::string_view body;
        // The default lets rows without extra request headers leave this column out. It stands
        // last because initializers are matched by position.
        std::string_view headers = "";
    } cases[] = {
        {"/", 200, "", html, indexBody},
        {"/ten.css", 200, "", css, ten},
        {"/a/../ten.css", 200, "", css, ten},
        {"/../../ten.css", 200, "", css, ten},
        {"//ten.css", 200, "", css, ten},
        {"/a%20b.css", 200, "", css, "space"},
        {"/site/", 200, "", html, siteIndexBody},
        {"/index.html", 301, "./", "", ""},
        {"/index.html?x=1", 301, "./?x=1", "", ""},
        {"/site/index.html", 301, "./", "", ""},
        {"/sub/index.html", 301, "./", "", ""},  // a directory, redirected all the same
        {"/docs", 301, "docs/", "", ""},
        {"/docs?q=2", 301, "docs/?q=2", "", ""},
        {"/ten.css/", 301, "../ten.css", "", ""},
        {"/ten.css/?a=b", 301, "../ten.css?a=b", "", ""},
        {"/docs/", 404, "", html, listing},
        {"/docs/", 404, "", html, listing, "Range: bytes=0-1\r\n"},
        {"/docs/", 404, "", html, listing, "If-None-Match: *\r\n"},
        {"/sub/", 404, "", html, listing},  // its index.html is a directory, with nothing listed
        {"/missing.css", 404, "", "", ""},
        {"/missing/index.html", 404, "", "", ""},  // the existence test comes before the redirect
        {"/../etc/passwd", 404, "", "", ""},
        {"/ten.css/x", 404, "", "", ""},
        {"/ten.css%00", 404, "", "", ""},
        {"/ten.css%00.html", 404, "", "", ""},
    };
    for (const auto& c : cases) {
        // All rows share the expectations below, so the trace is what names the failing row.
        SCOPED_TRACE(std::string(c.target) + " " + std::string(c.headers));
        const ParsedResponse response = fetch(c.target, c.headers);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.header("Location"), c.location);
        EXPECT_EQ(response.header("Content-Type"), c.contentType);
        EXPECT_EQ(response.body, c.body);
    }
}

// The row checks in PathAnswers show that Range and If-None-Match do not change a directory's 404.
// If-Modified-Since is the exception: a date equal to the directory's own, second 1000000000,
// turns the 404 into a 304.
TEST_F(StaticFiles, DirectoryWithoutIndexAnswersOnlyIfModifiedSince) {
    const ParsedResponse listed = fetch("/docs/");
    EXPECT_EQ(listed.header("Last-Modified"), docsModified);
    EXPECT_FALSE(listed.hasHeader("Accept-Ranges"));

    const ParsedResponse notModified =
        fetch("/docs/", "If-Modified-Since: " + std::string(docsModified) + "\r\n");
    EXPECT_EQ(notModified.status(), 304);
    EXPECT_FALSE(notModified.hasHeader("Last-Modified"));
    EXPECT_FALSE(notModified.hasHeader("Content-Type"));

    // One second earlier, the directory counts as changed, and the answer falls back to the 404
    // with its body.
    const ParsedResponse modified =
        fetch("/docs/", "If-Modified-Since: Sun, 09 Sep 2001 01:46:39 GMT\r\n");
    EXPECT_EQ(modified.status(), 404);
    EXPECT_EQ(modified.body, listing);
}

// Compares the raw answer, so the order and spelling of the headers are fixed too, which lookups
// by name would not notice. Only the Date value changes from run to run, and it is masked first.
TEST_F(StaticFiles, WholeFileAnswerBytes) {
    RawClient client(server_->port());
    client.send("GET /ten.css HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(testing::maskDate(client.readResponse()),
              "HTTP/1.1 200 OK\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Length: 10\r\n"
              "Content-Type: text/css; charset=utf-8\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Date: <date>\r\n"
              "\r\n"
              "0123456789");
}

TEST_F(StaticFiles, RangesOnATenByteFile) {
    const struct {
        std::string_view range;
        int status;
        std::string_view contentRange;
        std::string_view body;
    } cases[] = {
        {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-20", 206, "bytes 0-9/10", ten},
        {"bytes=0-100", 206, "bytes 0-9/10", ten},
        {"bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"bytes=9-9", 206, "bytes 9-9/10", "9"},
        {"bytes=0-4,20-30", 206, "bytes 0-4/10", "01234"},
        {"bytes=", 200, "", ten},
        {"bytes=0-9,0-9", 200, "", ten},
        {"bytes=20-30", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=20-abc", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=5-3", 416, "", "invalid range\n"},
        {"bytes=x", 416, "", "invalid range\n"},
        {"Bytes=0-1", 416, "", "invalid range\n"},
        {"bytes=0-1,x", 416, "", "invalid range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const ParsedResponse response =
            fetch("/ten.css", "Range: " + std::string(c.range) + "\r\n");
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.header("Content-Range"), c.contentRange);
        EXPECT_EQ(response.body, c.body);
        // The length has to match the part actually sent, "5" for bytes 0-4, not the size of the
        // file.
        EXPECT_EQ(response.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(response.header("Last-Modified"), tenModified);
        // A 416 carries an error text in place of the file, so its type is plain text and not the
        // stylesheet's. Last-Modified, checked above for all rows, still describes the file.
        if (c.status == 416) {
            EXPECT_EQ(response.header("Content-Type"), plain);
            EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(response.hasHeader("Accept-Ranges"));
        } else {
            EXPECT_EQ(response.header("Content-Type"), css);
            EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
        }
    }
}

// Fixes which header wins. If-None-Match, when present, overrides If-Modified-Since: the tag "a"
// does not match, so the answer is 200 although the date alone would give 304. A 304 is also
// decided before the range is looked at. An unreadable If-Match counts as no match and gives 412,
// but an unreadable If-Unmodified-Since date is ignored. An If-Range that does not match drops the
// range, not the request, so the whole file comes back with 200.
TEST_F(StaticFiles, ConditionalRequests) {
    const std::string same(tenModified);
    const std::string before(tenSecondBefore);
    const struct {
        std::string headers;
        int status;
        std::string_view body;
    } cases[] = {
        {"If-Modified-Since: " + same + "\r\n", 304, ""},
        {"If-Modified-Since: " + before + "\r\n", 200, ten},
        {"If-None-Match: *\r\n", 304, ""},
        {"If-None-Match: \"a\"\r\nIf-Modified-Since: " + same + "\r\n", 200, ten},
        {"If-None-Match: *\r\nRange: bytes=0-1\r\n", 304, ""},
        {"If-Match: *\r\n", 200, ten},
        {"If-Match: \"a\"\r\n", 412, ""},
        {"If-Match: unreadable\r\n", 412, ""},
        {"If-Unmodified-Since: " + before + "\r\n", 412, ""},
        {"If-Unmodified-Since: " + same + "\r\n", 200, ten},
        {"If-Unmodified-Since: someday\r\n", 200, ten},
        {"Range: bytes=0-1\r\nIf-Range: " + same + "\r\n", 206, "01"},
        {"Range: bytes=0-1\r\nIf-Range: " + before + "\r\n", 200, ten},
        {"Range: bytes=0-1\r\nIf-Range: \"a\"\r\n", 200, ten},
        {"Range: bytes=0-1\r\nIf-Range: neither\r\n", 200, ten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const ParsedResponse response = fetch("/ten.css", c.headers);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("Last-Modified"), tenModified);
        // These answers have no body, so the headers that would describe one are left out, while
        // Last-Modified stays.
        if (c.status == 304 || c.status == 412) {
            EXPECT_FALSE(response.hasHeader("Content-Type"));
            EXPECT_FALSE(response.hasHeader("Accept-Ranges"));
        }
    }
}

// Files dated across the range ext4 stores (1901-12-13 to 2446-05-10), before the epoch, and
// past 2262, where a 64-bit count of nanoseconds since the epoch ends: each gets its own date in
// "Last-Modified" and in every date comparison.
TEST_F(StaticFiles, ModificationTimesFromAnyYearAreStatedAndCompared) {
    // Nanoseconds count forward from the second, so {-1, 500'000'000} lies half a second before
    // the epoch and is stated as 23:59:59. Fractions are cut off, never rounded up: 999'999'999 in
    // the first row still gives 12:34:56. Second 9223372800 lies about 763 seconds past the point
    // where 2^63 nanoseconds end. The last row is one nanosecond after the epoch and has a date,
    // whereas exactly zero counts as unknown, as FilesOfUnusualKinds checks.
    const struct {
        const char* name;
        timespec modified;
        std::string_view date;
        std::string_view secondBefore;
    } cases[] = {
        {"y2381.css",
         {13000048496, 999'999'999},
         "Tue, 15 Dec 2381 12:34:56 GMT",
         "Tue, 15 Dec 2381 12:34:55 GMT"},
        {"y2446.css",
         {15032385535, 0},
         "Thu, 10 May 2446 22:38:55 GMT",
         "Thu, 10 May 2446 22:38:54 GMT"},
        {"y2262.css",
         {9223372800, 0},
         "Sat, 12 Apr 2262 00:00:00 GMT",
         "Fri, 11 Apr 2262 23:59:59 GMT"},
        {"y1901.css",
         {-2147483648, 0},
         "Fri, 13 Dec 1901 20:45:52 GMT",
         "Fri, 13 Dec 1901 20:45:51 GMT"},
        {"y1969.css",
         {-1, 500'000'000},
         "Wed, 31 Dec 1969 23:59:59 GMT",
         "Wed, 31 Dec 1969 23:59:58 GMT"},
        {"y1970.css", {0, 1}, "Thu, 01 Jan 1970 00:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = *root_ + "/" + c.name;
        writeFile(path, ten);
        // setModified() takes whole seconds only, so the call is made here with nanoseconds.
        const timespec times[2] = {{0, UTIME_OMIT}, c.modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat stored {};
        ASSERT_EQ(::stat(path.c_str(), &stored), 0);
        // A file system may clamp or round a time and still report success, so the stored value is
        // read back. The skip ends the whole test, leaving the rows after this one unchecked.
        if (stored.st_mtim.tv_sec != c.modified.tv_sec ||
            stored.st_mtim.tv_nsec != c.modified.tv_nsec) {
            GTEST_SKIP() << "the test directory's file system cannot store " << c.date;
        }
        const std::string target = std::string("/") + c.name;
        const std::string date(c.date);
        const std::string before(c.secondBefore);
        // Each date is sent once as equal and once as a second older. A comparison that overflowed
        // or wrapped around would give the wrong status in one of the two.
        const struct {
            std::string headers;
            int status;
        } requests[] = {
            {"", 200},
            {"If-Modified-Since: " + date + "\r\n", 304},
            {"If-Modified-Since: " + before + "\r\n", 200},
            {"If-Unmodified-Since: " + date + "\r\n", 200},
            {"If-Unmodified-Since: " + before + "\r\n", 412},
            {"Range: bytes=0-1\r\nIf-Range: " + date + "\r\n", 206},
            {"Range: bytes=0-1\r\nIf-Range: " + before + "\r\n", 200},
        };
        for (const auto& r : requests) {
            const ParsedResponse response = fetch(target, r.headers);
            EXPECT_EQ(response.status(), r.status) << r.headers;
            EXPECT_EQ(response.header("Last-Modified"), c.date) << r.headers;
        }
    }
}

// Splits a multipart/byteranges body into (head, data) parts; fails the test on a malformed one.
std::vector<std::pair<std::string, std::string>> splitParts(
    const std::string& body, const std::string& boundary, const std::vector<std::size_t>& lengths) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // The line break before a delimiter belongs to the delimiter and not to the data before
        // it. The first one has none, since the body starts directly with "--".
        const std::string delimiter = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        EXPECT_EQ(body.compare(at, delimiter.size(), delimiter), 0) << "part " << i;
        at += delimiter.size();
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        EXPECT_NE(headEnd, std::string::npos);
        // The check above only records a failure and does not stop. The parts found so far are
        // returned, and the callers compare their number with what they asked for.
        if (headEnd == std::string::npos) {
            return parts;
        }
        // The head keeps the CRLF of its last header line (+2), and the data starts after the
        // blank line (+4). The data is cut by its known length, not by searching for the next
        // delimiter, so its content cannot mislead the split.
        parts.emplace_back(body.substr(at, headEnd + 2 - at), body.substr(headEnd + 4, lengths[i]));
        at = headEnd + 4 + lengths[i];
    }
    // Everything left has to be the closing delimiter, marked by the "--" after the boundary; a
    // surplus byte fails here.
    EXPECT_EQ(body.substr(at), "\r\n--" + boundary + "--\r\n");
    return parts;
}

std::string boundaryOf(const ParsedResponse& response) {
    const std::string type = response.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    EXPECT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
    // substr throws when it starts past the end. With the minimum, a shorter Content-Type gives an
    // empty boundary and a readable test failure.
    const std::string boundary = type.substr(std::min(prefix.size(), type.size()));
    // A fixed size means the length of a multipart body does not depend on which boundary was
    // drawn; HeadSendsTheGetHeadWithoutBody relies on that.
    EXPECT_EQ(boundary.size(), 60U);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    return boundary;
}

TEST_F(StaticFiles, MultipartBodyMatchesItsLength) {
    const ParsedResponse response = fetch("/ten.css", "Range: bytes=0-0,2-3\r\n");
    ASSERT_EQ(response.status(), 206);
    // With several ranges, each part states its own Content-Range, so the response as a whole has
    // none.
    EXPECT_FALSE(response.hasHeader("Content-Range"));
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
    const std::string boundary = boundaryOf(response);
    const auto parts = splitParts(response.body, boundary, {1, 2});
    ASSERT_EQ(parts.size(), 2U);
    EXPECT_EQ(parts[0].first,
              "Content-Range: bytes 0-0/10\r\nContent-Type: text/css; charset=utf-8\r\n");
    EXPECT_EQ(parts[0].second, "0");
    EXPECT_EQ(parts[1].first,
              "Content-Range: bytes 2-3/10\r\nContent-Type: text/css; charset=utf-8\r\n");
    EXPECT_EQ(parts[1].second, "23");

    // The same request again must get a different boundary: it is made anew for each answer.
    EXPECT_NE(boundaryOf(fetch("/ten.css", "Range: bytes=0-0,2-3\r\n")), boundary);
}

TEST_F(StaticFiles, LargeFileWholeRangedAndMultipart) {
    const std::string content = bigContent();
    const ParsedResponse whole = fetch("/big.json");
    EXPECT_EQ(whole.status(), 200);
    EXPECT_EQ(whole.header("Content-Length"), "100000");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 100,000-byte strings.
    EXPECT_TRUE(whole.body == content);

    const ParsedResponse one = fetch("/big.json", "Range: bytes=50000-59999\r\n");
    EXPECT_EQ(one.status(), 206);
    EXPECT_EQ(one.header("Content-Range"), "bytes 50000-59999/100000");
    EXPECT_TRUE(one.body == content.substr(50000, 10000));

    // Parts in request order, one larger than the body buffer, one overlapping another.
    const ParsedResponse several =
        fetch("/big.json", "Range: bytes=90000-94999, 10-19, -5, 0-12\r\n");
    ASSERT_EQ(several.status(), 206);
    EXPECT_EQ(several.header("Content-Length"), std::to_string(several.body.size()));
    // The lengths follow from the request: 90000-94999 is 5000 bytes, 10-19 is 10, the suffix -5
    // is 5, and 0-12 is 13. The parts are neither sorted nor merged, although the last overlaps
    // the second.
    const auto parts = splitParts(several.body, boundaryOf(several), {5000, 10, 5, 13});
    ASSERT_EQ(parts.size(), 4U);
    EXPECT_TRUE(parts[0].second == content.substr(90000, 5000));
    EXPECT_EQ(parts[1].second, "X00000010X");
    EXPECT_EQ(parts[2].first,
              "Content-Range: bytes 99995-99999/100000\r\nContent-Type: application/json\r\n");
    // The last piece of the content is "X00099990X" at offset 99990, so the final five bytes are
    // "9990X".
    EXPECT_EQ(parts[2].second, "9990X");
    EXPECT_EQ(parts[3].second, "X00000000XX00");

    // HTTP/1.0 without keep-alive: the same bytes, then the connection ends.
    RawClient client(server_->port());
    // Reading until the close also checks that the server ends the connection by itself.
    client.send("GET /big.json HTTP/1.0\r\n\r\n");
    const ParsedResponse old = testing::parseResponse(client.readUntilClosed());
    EXPECT_EQ(old.header("Content-Length"), "100000");
    EXPECT_TRUE(old.body == content);
}

// Thousands of small parts, each head made as its part goes out: the body is byte-exact.
TEST_F(StaticFiles, ManyRangesStreamByteExact) {
    const std::string content = bigContent();
    // The last range starts at 2999 * 33 = 98967, so all of them lie inside the file. Together
    // they ask for 9,000 bytes, less than the file holds, so the answer stays multipart. A step of
    // 33 moves the start through every position of the ten-byte pieces, so a shifted part shows
    // up. The header line comes to about 35,000 bytes, which the server has to accept.
    constexpr std::int64_t parts = 3000;
    std::string range = "bytes=";
    for (std::int64_t i = 0; i < parts; ++i) {
        range += (i == 0 ? "" : ",") + std::to_string(i * 33) + "-" + std::to_string(i * 33 + 2);
    }
    const ParsedResponse response = fetch("/big.json", "Range: " + range + "\r\n");
    ASSERT_EQ(response.status(), 206);
    // The boundary differs for each answer, so it is taken from this one before the expected body
    // can be put together.
    const std::string boundary = boundaryOf(response);
    std::string expected;
    for (std::int64_t i = 0; i < parts; ++i) {
        const std::int64_t start = i * 33;
        expected += (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                    std::to_string(start) + "-" + std::to_string(start + 2) +
                    "/100000\r\nContent-Type: application/json\r\n\r\n" +
                    content.substr(static_cast<std::size_t>(start), 3);
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(response.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(response.body == expected);
}

// "HEAD" gets the head a "GET" would get and no body byte: the next answer on the connection
// starts right after the head.
TEST_F(StaticFiles, HeadSendsTheGetHeadWithoutBody) {
    for (const std::string_view target : {"/ten.css", "/big.json", "/report.zzq", "/docs/"}) {
        SCOPED_TRACE(target);
        RawClient client(server_->port());
        // Both requests go out at once. Body bytes sent after the HEAD answer would be read as the
        // start of the second answer, and its check below would fail.
        client.send("HEAD " + std::string(target) +
                    " HTTP/1.1\r\nHost: t\r\n\r\nGET /ten.css HTTP/1.1\r\nHost: t\r\n\r\n");
        const ParsedResponse head = testing::parseResponse(client.readResponse(true));
        const ParsedResponse get = fetch(target);
        EXPECT_EQ(head.statusLine, get.statusLine);
        EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
        EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
        EXPECT_EQ(head.header("Last-Modified"), get.header("Last-Modified"));
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(testing::parseResponse(client.readResponse()).body, ten);
    }
    // The two answers have different boundaries, but these are equally long, so the length stated
    // for HEAD can be compared with the size of a real GET body.
    const ParsedResponse ranged = fetch("/big.json", "Range: bytes=0-0,5-9\r\n", "HEAD");
    EXPECT_EQ(ranged.status(), 206);
    EXPECT_EQ(ranged.header("Content-Length"),
              std::to_string(fetch("/big.json", "Range: bytes=0-0,5-9\r\n").body.size()));
}

TEST_F(StaticFiles, FilesOfUnusualKinds) {
    // An extension the tables do not hold: the type comes from the first bytes, and the body
    // still starts at the first byte.
    const ParsedResponse sniffed = fetch("/report.zzq");
    EXPECT_EQ(sniffed.header("Content-Type"), "application/pdf");
    EXPECT_EQ(sniffed.body, "%PDF-1.7\nbody");
    // The type is found from the start of the file even when the range begins later, and the part
    // must still be taken from offset 1.
    EXPECT_EQ(fetch("/report.zzq", "Range: bytes=1-3\r\n").body, "PDF");

    // A modification time at the epoch is unknown: no Last-Modified, and dates about it are
    // ignored.
    for (const std::string_view headers :
         {"", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
          "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"}) {
        // The file's time equals the date sent, so an If-Modified-Since that was honoured would
        // give 304 here.
        const ParsedResponse epoch = fetch("/epoch.css", headers);
        EXPECT_EQ(epoch.status(), 200) << headers;
        EXPECT_FALSE(epoch.hasHeader("Last-Modified")) << headers;
    }

    // Any satisfiable-looking range on an empty file: the whole (empty) file.
    for (const std::string_view range : {"bytes=0-5", "bytes=-1", "bytes=3-", "bytes=0-0,1-1"}) {
        // On the ten-byte file a range that starts past the end gets a 416. With no bytes at all,
        // no range could be met, and the answer is a plain 200.
        const ParsedResponse empty = fetch("/empty.css", "Range: " + std::string(range) + "\r\n");
        EXPECT_EQ(empty.status(), 200) << range;
        EXPECT_EQ(empty.header("Content-Length"), "0") << range;
    }
}

// Reads from `fd` until `done` says enough or `deadline` passes; false when the peer closed first.
template <typename Done>
bool readInto(int fd,
              std::string& into,
              std::chrono::steady_clock::time_point deadline,
              Done done) {
    std::vector<char> buffer(1 << 16);
    // `done` is asked before the first read, so bytes already in `into` count.
    while (!done(into) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting at most 100 ms at a time lets the loop notice the deadline even when nothing
        // arrives. An interrupted poll is simply tried again.
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // the peer having ended the connection.
        if (n <= 0) {
            return false;
        }
        into.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Also reached when the deadline passed, so a caller has to check `into` itself to know that
    // `done` was satisfied.
    return true;
}

// A file cut short while it is sent: the body ends with the bytes that still exist and the
// connection closes, so a request pipelined behind it is never answered (its answer would
// otherwise be read as the rest of the first body).
TEST(StaticFilesCutShort, BodyEndsWithTheBytesThatExistAndTheConnectionCloses) {
    support::setRunModeForTesting(support::RunMode::test);
    std::string root = ::testing::TempDir() + "cut_short_XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    const std::string path = root + "/big.bin";
    constexpr off_t whole = off_t{64} << 20;
    constexpr std::size_t cut = std::size_t{8} << 20;
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), whole), 0);  // sparse: no disk blocks needed
    auto router = app::assembleRouter(root);
    {
        // The inner block ends the client and the server before the router is destroyed and the
        // directory removed.
        TestServer server(*router);
        RawClient client(server.port());
        // A small receive window keeps what is in flight at the cut far below the cut itself.
        const int window = 64 << 10;
        ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
        const std::string request = "GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n";
        // The second copy is the pipelined request that must stay unanswered.
        client.send(request + request);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string received;
        std::size_t bodyStart = 0;
        // Waits until 1 MiB of the body has arrived, so the transfer is under way when the file is
        // cut. The callback also records where the head ends, and runs again after each read.
        ASSERT_TRUE(readInto(client.fd(), received, deadline, [&](const std::string& got) {
            bodyStart = got.find("\r\n\r\n");
            return bodyStart != std::string::npos && got.size() >= bodyStart + 4 + (1 << 20);
        }));
        // readInto() returns true on a timeout as well, so the result is checked before it is
        // used.
        ASSERT_NE(bodyStart, std::string::npos);
        bodyStart += 4;
        ASSERT_GE(received.size() - bodyStart, std::size_t{1} << 20);
        // The cut at 8 MiB has to lie beyond what has already been sent; otherwise more than `cut`
        // bytes would arrive and the final count would fail.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);

        // This callback is never satisfied, so the loop ends either by the close, which gives
        // false, or by the deadline, which gives true and fails the check.
        const bool closed =
            !readInto(client.fd(), received, deadline, [](const std::string&) { return false; });
        EXPECT_TRUE(closed);
        // The head went out before the cut and still promises 64 MiB, so a client can tell that
        // the body is incomplete.
        EXPECT_EQ(testing::parseResponse(received.substr(0, bodyStart)).header("Content-Length"),
                  std::to_string(whole));
        EXPECT_EQ(received.size() - bodyStart, cut);  // nothing of a second answer
    }
    std::filesystem::remove_all(root);
}

// Large bodies in flight do not hold up their loop: a small request sent while four of them are
// read as fast as they come is answered before any of them ends.
TEST(StaticFilesLargeBodies, ASmallRequestIsAnsweredWhileTheyAreSent) {
    support::setRunModeForTesting(support::RunMode::test);
    std::string root = ::testing::TempDir() + "large_bodies_XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    constexpr std::size_t whole = std::size_t{64} << 20;
    writeFile(root + "/big.bin", "");
    ASSERT_EQ(::truncate((root + "/big.bin").c_str(), static_cast<off_t>(whole)), 0);  // sparse
    writeFile(root + "/ten.css", ten);
    auto router = app::assembleRouter(root);
    {
        TestServer server(*router);
        std::vector<std::unique_ptr<RawClient>> large;
        std::vector<std::size_t> received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 4; ++i) {
            large.push_back(std::make_unique<RawClient>(server.port()));
            large.back()->send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
            std::string first;
            // Reading 1 MiB from each connection first makes sure that all four transfers are
            // running before the small request is sent.
            ASSERT_TRUE(readInto(large.back()->fd(), first, deadline,
                                 [](const std::string& got) { return got.size() >= (1 << 20); }));
            // The count includes the response head, which only makes the final comparison with
            // `whole` slightly stricter.
            received.push_back(first.size());
        }

        RawClient small(server.port());
        small.send("GET /ten.css HTTP/1.1\r\nHost: t\r\n\r\n");
        std::string answer;
        std::vector<char> buffer(1 << 16);
        // The small answer is complete once its ten-byte body stands at the end.
        while (!answer.ends_with(ten) && std::chrono::steady_clock::now() < deadline) {
            // The small connection takes slot 0, so the large one at index i is in slot i + 1.
            std::vector<pollfd> ready{{small.fd(), POLLIN, 0}};
            for (const std::unique_ptr<RawClient>& client : large) {
                ready.push_back({client->fd(), POLLIN, 0});
            }
            ASSERT_GE(::poll(ready.data(), ready.size(), 100), 0);
            for (std::size_t i = 0; i < ready.size(); ++i) {
                if (ready[i].revents == 0) {
                    continue;
                }
                // The large connections are drained here too. Left unread, their buffers would
                // fill, the server would stop sending to them, and the small request would meet no
                // competition.
                const ssize_t n = ::recv(ready[i].fd, buffer.data(), buffer.size(), 0);
                // No connection may end before the small answer is in, neither the small one nor a
                // large one.
                ASSERT_GT(n, 0) << "connection " << i << " ended";
                if (i == 0) {
                    answer.append(buffer.data(), static_cast<std::size_t>(n));
                } else {
                    received[i - 1] += static_cast<std::size_t>(n);
                }
            }
        }
        // If the deadline ended the loop, the answer is incomplete and this check fails.
        EXPECT_EQ(testing::parseResponse(answer).body, ten);
        for (const std::size_t bytes : received) {
            EXPECT_LT(bytes, whole);  // still being sent
        }
    }
    std::filesystem::remove_all(root);
}

// A missing root, and a regular file where the root directory should be: the file is neither
// served (for the paths that clean to the root) nor redirected to "..//", which led back to "/".
TEST(StaticFilesWithoutRoot, EveryPathIsNotFound) {
    support::setRunModeForTesting(support::RunMode::test);
    std::string pattern = ::testing::TempDir() + "file_root_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string fileRoot = pattern + "/web";
    // The content is recognisable: if the file were served as if it were the root, this text would
    // turn up in the body.
    writeFile(fileRoot, indexBody);
    // The first root is relative and relies on the working directory having no entry of that name.
    for (const std::string& root : {std::string("./no-such-root"), fileRoot}) {
        auto router = app::assembleRouter(root);
        TestServer server(*router);
        // The first four targets all clean to the root itself. "/web" is the name of the root file
        // in its parent directory and must not be found beneath the root either.
        for (const std::string_view target :
             {"/", "//", "/.", "/a/..", "/index.html", "/a/b.css", "/web"}) {
            for (const std::string_view method : {"GET", "HEAD"}) {
                RawClient client(server.port());
                client.send(std::string(method) + " " + std::string(target) +
                            " HTTP/1.1\r\nHost: t\r\n\r\n");
                const ParsedResponse response =
                    testing::parseResponse(client.readResponse(method == "HEAD"));
                EXPECT_EQ(response.status(), 404) << root << " " << method << " " << target;
                // Unlike a directory without an index, which gets a 404 with an HTML body, nothing
                // exists here to describe, so body and Content-Type are both missing.
                EXPECT_EQ(response.body, "") << root << " " << target;
                EXPECT_FALSE(response.hasHeader("Content-Type")) << root << " " << target;
                EXPECT_FALSE(response.hasHeader("Location")) << root << " " << target;
            }
        }
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace depot
