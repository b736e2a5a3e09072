/*
 * Runs a connection server on a thread of its own and talks to it over plain sockets, so that
 * tests can check the raw bytes of HTTP responses. What a client receives goes through fill, which
 * appends it to pending_; the read methods take their results from the front of that string, so
 * bytes that came early wait there for the next call. Once fill has seen the stream end, closed_
 * stays set and no more is read. To find where a response ends, readResponse has parseResponse
 * take its head apart.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/console.hpp"
#include "transport/connection_server.hpp"

namespace depot::testing {

struct TestServer::State {
    State(transport::RequestHandler& handler, unsigned threads) : server(handler, threads) {}
    transport::ConnectionServer server;
    std::thread thread;
};

TestServer::TestServer(transport::RequestHandler& handler, std::string address, unsigned threads)
    : state_(std::make_unique<State>(handler, threads)) {
    // A test process serving connections is a server too: a client that leaves must not end it.
    support::ignoreBrokenPipeSignal();
    // A failure must be thrown before the thread exists: destroying a std::thread that is still
    // joinable ends the process.
    if (transport::ServerError failure = state_->server.listen(address)) {
        throw std::runtime_error(failure.text);
    }
    // The thread holds a bare pointer to this object, which is neither copied nor moved and joins
    // the thread before it goes.
    state_->thread = std::thread([this] { (void)state_->server.serve(); });
}

TestServer::~TestServer() {
    // Stop comes before join, which would otherwise wait for a serve that has no reason to return;
    // state_ is freed only after both.
    state_->server.stop();
    state_->thread.join();
}

int TestServer::port() const noexcept {
    return state_->server.port();
}

// A colon in `host` selects IPv6, as in "::1". The host must be a numeric address, since inet_pton
// looks up no names.
RawClient::RawClient(int port, std::string_view host, bool readsSlowly) {
    const std::string name(host);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (name.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, name.c_str(), &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, name.c_str(), &v4.sin_addr);
        length = sizeof v4;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Both options must be set before connect, because the handshake announces the segment size
    // and settles the window scaling.
    if (fd_ >= 0 && readsSlowly) {
        const int buffer = 2048;
        const int segment = 536;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    // Without this, a small send could be held back until the peer acknowledges the one before it,
    // which would blur tests that send a request in pieces.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawClient::~RawClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;  // the server closed; what it sent is still readable
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

// A timeout returns false but leaves closed_ unset, and that is how peerClosed tells the two
// apart.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) {
        return false;
    }
    while (true) {
        // Recomputed on each pass, so an interrupted poll does not extend the wait. The cast drops
        // fractions: less than one millisecond left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

namespace {

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97).
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

}  // namespace

// One deadline covers head and body together. If it passes, or the peer closes, before the
// response is complete, the bytes received so far are returned and pending_ is left empty.
std::string RawClient::readResponse(bool headRequest, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            std::string partial = std::move(pending_);
            pending_.clear();
            return partial;
        }
    }
    headEnd += 4;
    const ParsedResponse head = parseResponse(pending_.substr(0, headEnd));
    const int status = head.status();
    std::size_t end = headEnd;
    // These responses end at their head even when it carries a Content-Length, as a 304 may;
    // waiting for a body would run into the timeout. A 1xx is returned by itself, and the final
    // response comes with the next call.
    const bool noBody =
        headRequest || status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!noBody) {
        // Checked before Content-Length, because chunked encoding decides the framing when both
        // are present.
        if (lowerCase(head.header("Transfer-Encoding")) == "chunked") {
            std::size_t at = headEnd;
            while (true) {
                std::size_t lineEnd;
                while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos) {
                    if (!fill(deadline)) {
                        return std::exchange(pending_, {});
                    }
                }
                const std::size_t size = std::stoul(pending_.substr(at, lineEnd - at), nullptr, 16);
                // Size line, its CRLF, the data and the CRLF after it. For "5\r\nhello\r\n" at
                // 100, lineEnd is 101 and need is 110, where the next size line starts. For the
                // last chunk, "0", the final CRLF is the blank line that ends the body.
                const std::size_t need = lineEnd + 2 + size + 2;
                while (pending_.size() < need) {
                    if (!fill(deadline)) {
                        return std::exchange(pending_, {});
                    }
                }
                at = need;
                if (size == 0) {
                    break;
                }
            }
            end = at;
        } else if (head.hasHeader("Content-Length")) {
            end = headEnd + std::stoul(head.header("Content-Length"));
            while (pending_.size() < end) {
                if (!fill(deadline)) {
                    return std::exchange(pending_, {});
                }
            }
        } else {
            // With neither header, the body runs until the peer closes, or until the deadline.
            while (fill(deadline)) {
            }
            end = pending_.size();
        }
    }
    std::string response = pending_.substr(0, end);
    // What follows this response stays for the next call, so pipelined responses can be read one
    // by one.
    pending_.erase(0, end);
    return response;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(pending_, {});
}

bool RawClient::peerClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return closed_;
}

bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The constructor throws while nothing accepts the connection. A probe that succeeds is
        // closed at once, so the server sees one connection without a request.
        try {
            RawClient probe(port);
            return true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return false;
}

// On a connection that the server keeps open this lasts the whole timeout, so the request should
// ask for it to be closed.
std::string exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    RawClient client(port);
    client.send(request);
    return client.readUntilClosed(timeout);
}

// Names match in any letter case. An absent header and an empty value both give an empty string;
// hasHeader tells them apart.
std::string ParsedResponse::header(std::string_view name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& [key, value] : headers) {
        if (lowerCase(key) == wanted) {
            return value;
        }
    }
    return {};
}

bool ParsedResponse::hasHeader(std::string_view name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& field : headers) {
        if (lowerCase(field.first) == wanted) {
            return true;
        }
    }
    return false;
}

int ParsedResponse::status() const {
    const std::size_t space = statusLine.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at 8, and atoi reads from 9 up to the next space:
    // 404.
    return space == std::string::npos ? 0 : std::atoi(statusLine.c_str() + space + 1);
}

// The body is kept as sent, chunk sizes included. Without a blank line, all of `raw` is taken as
// the head and the body stays empty.
ParsedResponse parseResponse(std::string_view raw) {
    ParsedResponse response;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    const std::string_view head = raw.substr(0, headEnd);
    if (headEnd != std::string_view::npos) {
        response.body.assign(raw.substr(headEnd + 4));
    }
    std::size_t at = 0;
    bool first = true;
    while (at <= head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const std::string_view line = head.substr(at, end - at);
        if (first) {
            response.statusLine.assign(line);
            first = false;
        } else if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
            response.headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(line.substr(colon + 2)));
        }
        // After the last line this is two past the end of the head, which ends the loop.
        at = end + 2;
    }
    return response;
}

std::string maskDate(std::string raw) {
    std::size_t at = 0;
    while ((at = raw.find("\r\nDate: ", at)) != std::string::npos) {
        // In "Sun, 06 Nov 1994 08:49:37 GMT" the zone starts at 25 and ends at 29; a value without
        // " GMT" there is left as it is.
        if (raw.compare(at + 8 + 25, 4, " GMT") == 0) {
            raw.replace(at + 8, 29, "<date>");
        }
        at += 8;
    }
    return raw;
}

}  // namespace depot::testing
