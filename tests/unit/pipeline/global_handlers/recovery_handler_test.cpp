#include "pipeline/global_handlers/recovery_handler.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/failure_message.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_request.hpp"

namespace depot::pipeline {
namespace {

TEST(DumpRequest, ListsRequestLineHostAndSortedFieldsWithCredentialsMasked) {
    transport::TransportRequest request;
    request.method = "GET";
    request.target = "/a?b=1";
    request.host = "example.com";
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"X-B", "1"},
        {"Accept", "text/html"},
        {"X-B", "2"},
        {"Cookie", "a=1"},
        {"Authorization", "Basic c2VjcmV0"},
        {"Cookie", "b=2"},
        {"Proxy-Authorization", "Basic cHJveHk="},
        {"Authorization-Info", "kept"},  // only the exact names are masked
        {"Trailer", "X-Sum"},
    };
    for (const auto& [name, value] : fields) {
        request.headers.add(name, value);
    }
    EXPECT_EQ(dumpRequest(request),
              "GET /a?b=1 HTTP/1.1\r\n"
              "Host: example.com\r\n"
              "Accept: text/html\r\n"
              "Authorization: *\r\n"
              "Authorization-Info: kept\r\n"
              "Cookie: *\r\n"
              "Cookie: *\r\n"
              "Proxy-Authorization: *\r\n"
              "X-B: 1\r\n"
              "X-B: 2\r\n"
              "\r\n");
}

TEST(DumpRequest, HostAndTargetRules) {
    struct Case {
        std::string method, target, path, rawQuery, host, urlAuthority;
        int major, minor;
        std::int64_t contentLength;
        std::string expected;
    };
    const Case cases[] = {
        // An absolute-form target names the host itself; a chunked body shows its coding.
        {"", "http://example.com/x", "/x", "", "example.com", "example.com", 1, 0, -1,
         "GET http://example.com/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"PUT", "https://example.com/", "/", "", "example.com", "example.com", 1, 1, 5,
         "PUT https://example.com/ HTTP/1.1\r\n\r\n"},
        // Without a target: path and query; without a host: the URL's.
        {"GET", "", "/p", "q=1", "", "u.example", 1, 1, 0,
         "GET /p?q=1 HTTP/1.1\r\nHost: u.example\r\n\r\n"},
        {"GET", "/", "/", "", "", "", 1, 1, 0, "GET / HTTP/1.1\r\n\r\n"},
        // A password in the URL is masked like a credential field; the rest stays as received.
        {"GET", "http://user:secret@example.com:81/x?y@z", "/x", "y@z", "example.com:81",
         "example.com:81", 1, 1, 0, "GET http://*@example.com:81/x?y@z HTTP/1.1\r\n\r\n"},
        {"GET", "http://example.com/a@b", "/a@b", "", "example.com", "example.com", 1, 1, 0,
         "GET http://example.com/a@b HTTP/1.1\r\n\r\n"},
        // The HTTP/2 preface has a body of unknown length that is not chunked.
        {"PRI", "*", "*", "", "", "", 2, 0, -1, "PRI * HTTP/2.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        transport::TransportRequest request;
        request.method = c.method;
        request.target = c.target;
        request.path = c.path;
        request.rawQuery = c.rawQuery;
        request.host = c.host;
        request.urlAuthority = c.urlAuthority;
        request.versionMajor = c.major;
        request.versionMinor = c.minor;
        request.contentLength = c.contentLength;
        EXPECT_EQ(dumpRequest(request), c.expected) << c.target;
    }
}

TEST(IsBrokenConnection, OnlySystemErrorsOfABrokenPipeOrAReset) {
    using transport::TransportErrc;
    const std::pair<std::exception_ptr, bool> cases[] = {
        {std::make_exception_ptr(std::system_error(EPIPE, std::system_category(), "write")), true},
        {std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category(), "read")),
         true},
        {std::make_exception_ptr(
             std::system_error(make_error_code(TransportErrc::connectionFailed))),
         true},
        {std::make_exception_ptr(std::system_error(make_error_code(TransportErrc::bodyNotAllowed))),
         false},
        {std::make_exception_ptr(std::system_error(ETIMEDOUT, std::system_category(), "read")),
         false},
        {std::make_exception_ptr(std::runtime_error("write: broken pipe")), false},
        {std::make_exception_ptr(42), false},
        {nullptr, false},
    };
    for (const auto& [failure, expected] : cases) {
        EXPECT_EQ(isBrokenConnection(failure), expected) << support::failureMessage(failure);
    }
}

std::string readAll(int fd) {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

TEST(FailureReportWriter, PrefixesRedDateAndTimeAndEndsWithOneLineFeed) {
    const int fd = ::memfd_create("reports", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    FailureReportWriter writer(fd);
    writer.write("first");
    writer.write("second\n");
    writer.write("");
    static const std::regex shape(
        "(\n\n\x1b\\[31m\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} first\n)"
        "(\n\n\x1b\\[31m\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} second\n)"
        "(\n\n\x1b\\[31m\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \n)");
    const std::string written = readAll(fd);
    EXPECT_TRUE(std::regex_match(written, shape)) << written;
    ::close(fd);
}

}  // namespace
}  // namespace depot::pipeline
