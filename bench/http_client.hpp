// What the load clients share: the target of a URL, the two framing fields of an answer, and room
// for their many descriptors.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace depot::bench {

// Raises the descriptor limit as far as allowed. Returns false when `needed` do not fit.
inline bool allowDescriptors(std::size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

// Where to connect and the GET request to send there.
struct Target {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    std::string request;
};

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Parses http://HOST:PORT/PATH with an IPv4 literal or a bracketed IPv6 literal; no name is
// resolved. The request asks for PATH on a keep-alive connection.
inline std::optional<Target> parseUrl(std::string_view url, std::string_view userAgent) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    std::uint16_t portNumber = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc{} || end != port.data() + port.size() || portNumber == 0) {
        return std::nullopt;
    }

    Target target;
    const std::string hostText(host);
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target.address);
        inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(portNumber);
        target.addressLength = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target.address);
               inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(portNumber);
        target.addressLength = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    target.request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(authority) +
                     "\r\nUser-Agent: " + std::string(userAgent) + "\r\nAccept: */*\r\n\r\n";
    return target;
}

struct ResponseHead {
    int status = 0;
    std::int64_t contentLength = -1;
    bool close = false;
};

// Reads the status line and the two fields that frame the body. Chunked bodies are not expected
// from a static file and count as malformed.
inline std::optional<ResponseHead> parseResponseHead(std::string_view head) {
    ResponseHead parsed;
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
        return std::nullopt;
    }
    const auto [statusEnd, statusError] =
        std::from_chars(head.data() + 9, head.data() + 12, parsed.status);
    if (statusError != std::errc{} || statusEnd != head.data() + 12) {
        return std::nullopt;
    }
    parsed.close = head[7] == '0';
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (equalsIgnoreCase(name, "Content-Length")) {
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), parsed.contentLength);
            if (ec != std::errc{} || end != value.data() + value.size()) {
                return std::nullopt;
            }
        } else if (equalsIgnoreCase(name, "Connection")) {
            parsed.close = equalsIgnoreCase(value, "close");
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            return std::nullopt;
        }
    }
    if (parsed.contentLength < 0) {
        return std::nullopt;
    }
    return parsed;
}

// The command line every load client takes: URL CONNECTIONS SECONDS, with at most
// `maxConnections` connections and at most an hour. Nothing when it does not read.
struct LoadArguments {
    Target target;
    std::size_t connections = 0;
    double seconds = 0;
};

inline std::optional<LoadArguments> parseLoadArguments(int argc,
                                                       char** argv,
                                                       std::string_view userAgent,
                                                       std::size_t maxConnections) {
    if (argc != 4) {
        return std::nullopt;
    }
    std::optional<Target> target = parseUrl(argv[1], userAgent);
    LoadArguments arguments;
    const std::string_view connectionsText = argv[2];
    const std::string_view secondsText = argv[3];
    std::from_chars(connectionsText.data(), connectionsText.data() + connectionsText.size(),
                    arguments.connections);
    std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), arguments.seconds);
    if (!target || arguments.connections < 1 || arguments.connections > maxConnections ||
        !(arguments.seconds > 0) || arguments.seconds > 3600) {
        return std::nullopt;
    }
    arguments.target = std::move(*target);
    return arguments;
}

}  // namespace depot::bench
