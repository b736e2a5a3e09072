// A log line: the local date and time, the message, one write.

#include "transport/server_log.hpp"

#include <ctime>
#include <string>

#include "support/console.hpp"
#include "support/log_time.hpp"

namespace depot::transport {

void logServerLine(std::string_view message) {
    std::string line = support::logDateTime(std::time(nullptr));
    line += ' ';
    line += message;
    if (line.back() != '\n') {
        line += '\n';
    }
    support::writeConsole(2, line);
}

}  // namespace depot::transport
