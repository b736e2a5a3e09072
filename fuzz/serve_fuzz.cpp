// Serves arbitrary bytes as the requests of one connection, the whole way the server does: a real
// connection over a socket pair on an event loop of its own, the head parser and the transport's
// checks, the program's handler chain over a small fixture directory, and the response writer.
// What comes back must be a run of well-formed HTTP/1.x answers that fills the output exactly:
// - every request the chain was handed gets one answer, which starts where the output stood when
//   the chain got the request, so each answer before it ended exactly where its framing said;
// - a stated Content-Length is followed by exactly that many bytes, none for HEAD, 204 and 304;
//   a chunked body parses; an answer that closes the connection is the last one;
// - a 200 body is a fixture file, a 206 body (single or multipart) holds the bytes its
//   Content-Range names of the file of that size, and nothing from outside the fixture directory
//   ever goes out;
// - no handler fails (no 500);
// - every request that runs a chain gets one access-log entry, in order, with its answer's status.
// The loop runs on the engine DEPOT_ENGINE names, as the program's do (unset: io_uring where the
// system allows it); scripts/run-fuzzers.sh runs this target once on each.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server_assembly.hpp"
#include "event/engine.hpp"
#include "event/reactor.hpp"
#include "event/ring.hpp"
#include "support/console.hpp"
#include "support/file_descriptor.hpp"
#include "support/ring_count.hpp"
#include "support/run_mode.hpp"
#include "transport/connection.hpp"
#include "transport/request_handler.hpp"
#include "transport/transport_request.hpp"

namespace {

namespace fs = std::filesystem;
using depot::event::Engine;
using depot::event::IoWatch;
using depot::event::Reactor;
using depot::support::FileDescriptor;
using depot::transport::Connection;
using depot::transport::RequestHandler;
using depot::transport::TransportRequest;
using depot::transport::TransportResponse;

// The engine of every connection's loop, fixed before the first input.
Engine engine = Engine::epoll;

// Exit status of a run on an engine that this system refuses: run-fuzzers.sh reports it skipped.
constexpr int engineRefused = 77;

// Requests go into the socket whole before the server runs, so they must fit its buffer.
constexpr std::size_t maxInput = 65536;

// The modification time of every fixture file and directory but the empty file, which has the
// Unix epoch and so no Last-Modified.
constexpr std::time_t fixtureTime = 1726927387;
constexpr std::string_view fixtureDate = "Sat, 21 Sep 2024 14:03:07 GMT";

// Written next to the served directory; no answer may ever carry it.
constexpr std::string_view outsideText = "outside the served directory\n";

std::string_view currentInput;
std::string_view currentOutput;

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes.substr(0, 4096)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n\n";
        } else if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

void require(bool condition, const char* what) {
    if (condition) {
        return;
    }
    std::fprintf(stderr, "serve: %s\n--- input ---\n%s\n--- output ---\n%s\n", what,
                 printable(currentInput).c_str(), printable(currentOutput).c_str());
    std::abort();
}

// ---- The fixture: files of different kinds and sizes, told apart by their sizes. ----

struct FixtureFile {
    std::string name;  // below the served directory
    std::string content;
};

std::string binaryContent(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 37 + 11) % 251);
    }
    return bytes;
}

class Fixture {
public:
    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/depot-serve-fuzz.XXXXXX";
        require(::mkdtemp(base.data()) != nullptr, "cannot make the fixture directory");
        base_ = base;
        root_ = (base_ / "web").string();
        const std::vector<FixtureFile> files = {
            {"empty.txt", ""},
            {"small.txt", "depot serves this small text file.\n"},
            {"blob", binaryContent(5000)},  // no extension: its type is sniffed
            {"sub/index.html", "<!doctype html>\n<title>sub</title>\n<p>The index of sub.</p>\n"},
            {"bare/note.md", "A directory without an index file: bare.\n"},
            {"odd name %41+;#?\xC3\xA9.txt", "A name with odd characters in it.\n"},
        };
        fs::create_directories(base_ / "web" / "sub");
        fs::create_directories(base_ / "web" / "bare");
        write(base_ / "secret.txt", outsideText);
        for (const FixtureFile& file : files) {
            write(base_ / "web" / file.name, file.content);
            require(bySize_.emplace(file.content.size(), file.content).second,
                    "two fixture files of the same size");
            stamp(base_ / "web" / file.name, file.content.empty() ? 0 : fixtureTime);
        }
        for (const char* directory : {"web/sub", "web/bare", "web"}) {
            stamp(base_ / directory, fixtureTime);
        }
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // Removes the fixture's files.
    void remove() const {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    // The content of the fixture file of `size` bytes, if there is one.
    [[nodiscard]] const std::string* fileOfSize(std::int64_t size) const {
        const auto found = bySize_.find(size);
        return found == bySize_.end() ? nullptr : &found->second;
    }

private:
    static void write(const fs::path& path, std::string_view content) {
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        require(out.good(), "cannot write a fixture file");
    }
    static void stamp(const fs::path& path, std::time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        require(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "cannot date a fixture file");
    }

    fs::path base_;
    std::string root_;
    std::map<std::int64_t, std::string> bySize_;
};

// ---- One connection's exchange. ----

// Reads what the socket holds without waiting; true once the peer has closed.
bool drain(int fd, std::string& into) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Reads the access-log entries that have arrived, one message each.
void drainLog(int fd, std::vector<std::string>& into) {
    std::string entry(65536, '\0');
    while (true) {
        const ssize_t n = ::recv(fd, entry.data(), entry.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        into.emplace_back(entry.data(), static_cast<std::size_t>(n));
    }
}

// A request that reached the router.
struct Dispatched {
    std::size_t offset;  // where its answer must start in the output
    bool head;
    bool http11;  // answered with "HTTP/1.1"
    bool logged;  // runs a chain, so it gets an access-log entry
};

// What one connection sent back.
struct Exchange {
    std::string output;
    std::vector<Dispatched> dispatched;
    std::vector<std::string> log;
};

// Hands every request to the program's router, noting first where its answer must start: the
// connection has sent everything it answered before, so the output read so far ends there.
class RecordingHandler final : public RequestHandler {
public:
    RecordingHandler(RequestHandler& router, int log) : router_(router), log_(log) {}

    void begin(int client, Exchange& exchange) {
        client_ = client;
        exchange_ = &exchange;
    }

    void dispatch(TransportRequest& request, TransportResponse& response) override {
        (void)drain(client_, exchange_->output);
        // Read as they come, so that the log never fills its socket.
        drainLog(log_, exchange_->log);
        // Only the redirect of an empty path is answered without a chain.
        const bool redirect =
            request.path.empty() && (request.method == "GET" || request.method == "HEAD");
        exchange_->dispatched.push_back(
            {exchange_->output.size(), request.method == "HEAD", request.atLeast(1, 1), !redirect});
        router_.dispatch(request, response);
    }

private:
    RequestHandler& router_;
    int log_;
    int client_ = -1;
    Exchange* exchange_ = nullptr;
};

// Sends `bytes`; a server that has already closed the connection takes no more, and that is fine.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return;
        }
        require(n > 0, "the request does not fit the socket's buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Where the input is split in two: a place that the bytes themselves choose, so that the same
// input always arrives the same way.
std::size_t splitPoint(std::string_view input) {
    std::size_t hash = 0;
    for (const char c : input) {
        hash = hash * 31 + static_cast<unsigned char>(c);
    }
    return hash % (input.size() + 1);
}

// Sends `input` and the end of input on a new connection and serves it to its end. The input comes
// in two pieces: the second only once the connection has taken in the first and parked, so that
// it waits for its peer at every place a split can fall (a head, a body, the next request).
void serve(std::string_view input, RecordingHandler& handler, int log, Exchange& exchange) {
    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0,
            "socketpair");
    const FileDescriptor client(ends[0]);
    FileDescriptor server(ends[1]);
    const std::size_t split = splitPoint(input);
    sendAll(client.get(), input.substr(0, split));

    std::string& output = exchange.output;
    Reactor reactor(engine);
    handler.begin(client.get(), exchange);
    Connection::start(reactor, handler, std::move(server), "127.0.0.1:40000");
    // The connection's fiber runs first in the loop's first turn, with only the first piece there.
    reactor.spawn([&] {
        // Checked once: the loop runs on the engine asked for, with a ring exactly on io_uring.
        static const bool onItsEngine = (depot::testing::ringsOf("self") > 0) == (engine == Engine::ioUring);
        require(onItsEngine, "the loop does not run on the engine asked for");
        sendAll(client.get(), input.substr(split));
        ::shutdown(client.get(), SHUT_WR);
        IoWatch watch;
        watch.fd = client.get();
        while (!drain(client.get(), output) && reactor.waitReadable(watch)) {
        }
        reactor.unwatch(watch);
        // The server has closed (or shut down its side and waits): the exchange is over.
        reactor.stop();
    });
    reactor.run();
    (void)drain(client.get(), output);
    drainLog(log, exchange.log);
}

// ---- Reading the answers. ----
//
// With a syntax of its own rather than the server's (isToken and the like), so that a fault there
// cannot pass its own check.

struct Answer {
    int status = 0;
    bool http11 = true;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::size_t bodyStart = 0;

    [[nodiscard]] std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& field : fields) {
            n += field.first == name ? 1 : 0;
        }
        return n;
    }
    // The first value of the field `name` (sent in canonical form), if present.
    [[nodiscard]] std::optional<std::string_view> field(std::string_view name) const {
        for (const auto& field : fields) {
            if (field.first == name) {
                return field.second;
            }
        }
        return std::nullopt;
    }
};

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::int64_t number(std::string_view digits) {
    require(isDigits(digits) && digits.size() <= 18, "a number that is not one");
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// The line that starts at `at`, which must end in CR LF; `at` moves past it.
std::string_view line(std::string_view out, std::size_t& at) {
    const std::size_t end = out.find("\r\n", at);
    require(end != std::string_view::npos, "a head line without CR LF");
    const std::string_view text = out.substr(at, end - at);
    require(text.find_first_of("\r\n") == std::string_view::npos, "a bare CR or LF in a head");
    at = end + 2;
    return text;
}

Answer readHead(std::string_view out, std::size_t at) {
    Answer answer;
    const std::string_view status = line(out, at);
    require(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 "),
            "a status line without HTTP/1.x");
    answer.http11 = status[7] == '1';
    require(status.size() > 13 && isDigits(status.substr(9, 3)) && status[12] == ' ',
            "a status line without a status and reason");
    answer.status = static_cast<int>(number(status.substr(9, 3)));
    for (const char c : status.substr(13)) {
        require(c >= 0x20 && c < 0x7F, "a reason phrase with a byte that is not printable");
    }
    while (true) {
        const std::string_view text = line(out, at);
        if (text.empty()) {
            break;
        }
        const std::size_t colon = text.find(": ");
        require(colon != std::string_view::npos && colon > 0, "a field line without a name");
        const std::string_view name = text.substr(0, colon);
        const std::string_view value = text.substr(colon + 2);
        for (const char c : name) {
            require(isTokenChar(c), "a field name that is not a token");
        }
        for (const char c : value) {
            require(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F),
                    "a field value with a control byte");
        }
        require(value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                  value.back() != ' ' && value.back() != '\t'),
                "a field value with white space at an end");
        answer.fields.emplace_back(name, value);
    }
    answer.bodyStart = at;
    return answer;
}

// The chunked body from `at`; `at` moves past its end.
std::string dechunk(std::string_view out, std::size_t& at) {
    std::string body;
    while (true) {
        const std::string_view size = line(out, at);
        require(!size.empty() && size.size() <= 15 &&
                    size.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
                    (size == "0" || size.front() != '0'),
                "a chunk size that is not lower-case hex without leading zeros");
        const auto length = static_cast<std::size_t>(std::stoull(std::string(size), nullptr, 16));
        if (length == 0) {
            require(line(out, at).empty(), "a chunked body with trailers");
            return body;
        }
        require(out.size() - at >= length + 2, "a chunk cut short");
        body.append(out.substr(at, length));
        at += length;
        require(out.substr(at, 2) == "\r\n", "a chunk without CR LF after its data");
        at += 2;
    }
}

struct ContentRange {
    std::int64_t first;
    std::int64_t last;
    std::int64_t size;
};

// "bytes a-b/N" with 0 <= a <= b < N.
ContentRange readContentRange(std::string_view value) {
    require(value.starts_with("bytes "), "a Content-Range without its unit");
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    require(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
            "a Content-Range that is not first-last/size");
    const ContentRange range{number(value.substr(0, dash)),
                             number(value.substr(dash + 1, slash - dash - 1)),
                             number(value.substr(slash + 1))};
    require(range.first <= range.last && range.last < range.size,
            "a Content-Range outside its size");
    return range;
}

// The bytes a Content-Range names, from the fixture file of its size.
std::string_view rangeBytes(const Fixture& fixture, const ContentRange& range) {
    const std::string* file = fixture.fileOfSize(range.size);
    require(file != nullptr, "a Content-Range whose size is no fixture file's");
    return std::string_view(*file).substr(static_cast<std::size_t>(range.first),
                                          static_cast<std::size_t>(range.last - range.first + 1));
}

void checkMultipart(const Fixture& fixture, std::string_view body, std::string_view boundary) {
    require(boundary.size() == 60 &&
                boundary.find_first_not_of("0123456789abcdef") == std::string_view::npos,
            "a multipart boundary that is not 60 lower-case hex digits");
    const std::string delimiter = "--" + std::string(boundary);
    const std::string closing = "\r\n" + delimiter + "--\r\n";
    std::size_t at = 0;
    std::size_t parts = 0;
    std::optional<std::string_view> partType;
    while (body.substr(at) != closing) {
        const std::string opening = (parts == 0 ? "" : "\r\n") + delimiter + "\r\n";
        require(body.substr(at, opening.size()) == opening, "a multipart part without delimiter");
        at += opening.size();
        const std::string_view rangeLine = line(body, at);
        const std::string_view typeLine = line(body, at);
        require(line(body, at).empty(), "a multipart part with more than two header lines");
        require(rangeLine.starts_with("Content-Range: ") && typeLine.starts_with("Content-Type: "),
                "a multipart part without Content-Range then Content-Type");
        require(!partType || *partType == typeLine, "multipart parts of different types");
        partType = typeLine;
        const ContentRange range = readContentRange(rangeLine.substr(15));
        const std::string_view expected = rangeBytes(fixture, range);
        require(body.substr(at, expected.size()) == expected,
                "a multipart part whose bytes are not the file's");
        at += expected.size();
        ++parts;
    }
    require(parts >= 2, "a multipart body of fewer than two parts");
}

// The answers to a request that reached the static files: their bodies come from the fixture.
void checkContent(const Fixture& fixture,
                  const Answer& answer,
                  bool head,
                  std::optional<std::int64_t> length,
                  std::string_view body) {
    require(answer.status != 500, "a handler failed");
    require(answer.field("Last-Modified").value_or(fixtureDate) == fixtureDate,
            "a Last-Modified that is not the fixture's time");
    require(answer.status != 200 || length != 0 || !answer.field("Last-Modified"),
            "a Last-Modified for the file modified at the epoch");
    const std::optional<std::string_view> contentRange = answer.field("Content-Range");
    require(!contentRange || answer.status == 206 || answer.status == 416,
            "a Content-Range on an answer other than 206 or 416");
    if (answer.status == 200 && length && *length > 0) {
        const std::string* file = fixture.fileOfSize(*length);
        require(file != nullptr, "a 200 whose length is no fixture file's");
        require(head || body == *file, "a 200 body that is not the fixture file");
    }
    if (answer.status == 206) {
        require(length.has_value(), "a 206 without Content-Length");
        const std::string_view type = answer.field("Content-Type").value_or("");
        constexpr std::string_view multipart = "multipart/byteranges; boundary=";
        if (type.starts_with(multipart)) {
            require(!contentRange, "a multipart 206 with a Content-Range of its own");
            if (!head) {
                checkMultipart(fixture, body, type.substr(multipart.size()));
            }
        } else {
            require(contentRange.has_value(), "a single-range 206 without Content-Range");
            const ContentRange range = readContentRange(*contentRange);
            require(*length == range.last - range.first + 1,
                    "a 206 whose length is not its range's");
            require(head || body == rangeBytes(fixture, range),
                    "a 206 body that is not the range of the file");
        }
    }
    if (answer.status == 416 && contentRange) {
        require(contentRange->starts_with("bytes */"), "a 416 Content-Range that is not */size");
        const std::int64_t size = number(contentRange->substr(8));
        require(size > 0 && fixture.fileOfSize(size) != nullptr,
                "a 416 Content-Range whose size is no fixture file's");
    }
}

// The status of an access-log entry: "[DEPOT] 2026/12/14 - 08:00:00 | 404 | ...".
int loggedStatus(std::string_view entry) {
    const std::size_t bar = entry.find(" | ");
    require(entry.starts_with("[DEPOT] ") && bar != std::string_view::npos &&
                entry.substr(bar + 6, 2) == " |",
            "an access-log entry without a status");
    return static_cast<int>(number(entry.substr(bar + 3, 3)));
}

// Walks the answers in the output, which must fill it exactly.
void checkAnswers(const Fixture& fixture, const Exchange& exchange) {
    const std::string_view out = exchange.output;
    const std::vector<Dispatched>& dispatched = exchange.dispatched;
    std::size_t entries = 0;
    require(out.find(outsideText) == std::string_view::npos,
            "bytes from outside the served directory");
    std::size_t at = 0;
    std::size_t next = 0;
    while (at < out.size()) {
        require(next == dispatched.size() || dispatched[next].offset >= at,
                "an answer runs past the start of the next, or a request got no answer");
        const Dispatched* request = next < dispatched.size() && dispatched[next].offset == at
                                        ? &dispatched[next++]
                                        : nullptr;
        const Answer answer = readHead(out, at);
        require(answer.status >= 200, "an interim answer, though no handler reads a body");
        const bool head = request != nullptr && request->head;
        const bool statusWithoutBody = answer.status == 204 || answer.status == 304;
        const std::size_t lengths = answer.count("Content-Length");
        const std::optional<std::string_view> encoding = answer.field("Transfer-Encoding");
        require(lengths <= 1 && answer.count("Transfer-Encoding") <= 1 &&
                    answer.count("Date") <= 1 && answer.count("Content-Type") <= 1 &&
                    answer.count("Connection") <= 1,
                "a field sent twice that is sent once");
        require(!statusWithoutBody || (lengths == 0 && !encoding),
                "a 204 or 304 with Content-Length or Transfer-Encoding");
        require(answer.status != 304 || !answer.field("Content-Type"), "a 304 with Content-Type");
        require(!(encoding && lengths > 0), "both Content-Length and Transfer-Encoding");
        require(!encoding || (*encoding == "chunked" && !head && answer.http11),
                "a Transfer-Encoding other than chunked on an HTTP/1.1 answer with a body");

        std::optional<std::int64_t> length;
        if (lengths == 1) {
            length = number(*answer.field("Content-Length"));
        }
        bool closes = answer.field("Connection") == "close";
        std::size_t end = answer.bodyStart;
        std::string body;
        if (head || statusWithoutBody) {
            // No body follows, whatever the head states.
        } else if (encoding) {
            body = dechunk(out, end);
        } else if (length) {
            require(static_cast<std::uint64_t>(*length) <= out.size() - end,
                    "a body shorter than its Content-Length");
            body = out.substr(end, static_cast<std::size_t>(*length));
            end += body.size();
        } else {
            // Ended by the close: the fixed refusals and HTTP/1.0 answers of unknown length.
            require(request == nullptr || !request->http11,
                    "an HTTP/1.1 answer of unknown length that is not chunked");
            body = out.substr(end);
            end = out.size();
            closes = true;
        }
        require(!closes || end == out.size(), "bytes after an answer that closes the connection");

        if (request != nullptr) {
            require(answer.http11 == request->http11, "an answer of another version");
            require(answer.field("Date").value_or("").size() == 29, "an answer without a Date");
            checkContent(fixture, answer, head, length, body);
            if (request->logged) {
                require(entries < exchange.log.size(), "a request that ran a chain was not logged");
                require(loggedStatus(exchange.log[entries++]) == answer.status,
                        "an access-log status that is not the answer's");
            }
        } else if (!answer.field("Date")) {
            // The fixed refusals of heads that never reach the chain.
            require(answer.http11 && answer.field("Connection") == "close" && !length && !encoding,
                    "an answer without a Date that is not a fixed refusal");
        } else {
            // The transport's own answers: OPTIONS *, or a refused expectation (whose answer to a
            // HEAD request states no length, as no byte was written).
            require((answer.status == 200 && length == 0) ||
                        (answer.status == 417 && length.value_or(0) == 0),
                    "a transport answer other than OPTIONS * or 417");
        }
        at = end;
    }
    require(next == dispatched.size(), "a request handed to the chain got no answer");
    require(entries == exchange.log.size(), "an access-log entry without its request");
}

struct Setup {
    Fixture fixture;
    int log = -1;  // the reading end of standard output
    std::unique_ptr<depot::pipeline::Router> router;
    std::unique_ptr<RecordingHandler> handler;
};

Setup& setup() {
    static Setup* const instance = [] {
        depot::support::setRunMode(depot::support::RunMode::test);
        depot::support::ignoreBrokenPipeSignal();
        // The access log goes to standard output: into a socket that keeps each entry a message
        // of its own, where the checks read it and the console stays quiet.
        int log[2];
        require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, log) == 0 &&
                    ::dup2(log[1], STDOUT_FILENO) == STDOUT_FILENO,
                "cannot take over standard output");
        ::close(log[1]);
        auto* made = new Setup;
        made->log = log[0];
        made->router = depot::app::assembleRouter(made->fixture.root());
        made->handler = std::make_unique<RecordingHandler>(*made->router, made->log);
        // The fixture directory goes when the fuzzer exits normally.
        std::atexit([] { setup().fixture.remove(); });
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const char* setting = std::getenv("DEPOT_ENGINE");
    if (setting != nullptr && std::string_view(setting) == "io_uring" &&
        !depot::event::Ring::refusal().empty()) {
        std::fprintf(stderr, "serve: skipped: this system refuses io_uring (%s)\n",
                     depot::event::Ring::refusal().c_str());
        std::exit(engineRefused);
    }
    const depot::event::EngineChoice choice = depot::event::chooseEngine(setting);
    if (!choice.engine) {
        std::fprintf(stderr, "serve: %s\n", choice.refusal.c_str());
        std::exit(1);
    }
    engine = *choice.engine;
    std::fprintf(stderr, "serve: connections run on %s\n",
                 std::string(depot::event::engineName(engine)).c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > maxInput) {
        return -1;
    }
    Setup& state = setup();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Exchange exchange;
    currentInput = input;
    currentOutput = {};  // the last input's output is gone
    serve(input, *state.handler, state.log, exchange);
    currentOutput = exchange.output;
    checkAnswers(state.fixture, exchange);
    return 0;
}
