// depot's server as the program assembles it, with a number of event loops chosen on the command
// line: a stand-in for depot on a node with more CPUs than this machine has, for measuring what
// each loop keeps after a burst. Not a server to deploy; depot itself sizes its loops from the
// CPUs it may use.
//
// Usage: many_loops_server PORT LOOPS [DIRECTORY]
//   Listens on 127.0.0.1:PORT with LOOPS loops (1-1024) and serves DIRECTORY (default: web, under
//   the working directory). Runs until killed or the listener fails.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/server_assembly.hpp"
#include "transport/connection_server.hpp"

namespace {

bool parseNumber(std::string_view text, unsigned& value, unsigned low, unsigned high) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value >= low &&
           value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    unsigned loops = 0;
    if (argc < 3 || argc > 4 || !parseNumber(argv[1], port, 1, 65535) ||
        !parseNumber(argv[2], loops, 1, 1024)) {
        std::fputs("usage: many_loops_server PORT LOOPS [DIRECTORY]\n", stderr);
        return 2;
    }
    auto router = depot::app::assembleRouter(argc == 4 ? argv[3] : "web");
    depot::transport::ConnectionServer server(*router, loops);
    const depot::transport::ServerError failure = server.run("127.0.0.1:" + std::to_string(port));
    std::fprintf(stderr, "many_loops_server: %s\n", failure.text.c_str());
    return 1;
}
