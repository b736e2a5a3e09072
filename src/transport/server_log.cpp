#include "transport/server_log.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/console.hpp"

namespace depot::transport {

void logServerLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp.data());
    line += message;
    if (line.back() != '\n') {
        line += '\n';
    }
    support::writeConsole(2, line);
}

}  // namespace depot::transport
