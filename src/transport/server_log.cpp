// A log line: the local date and time, the message, one write.

#include "transport/server_log.hpp"

#include <array>
#include <ctime>
#include <span>

#include "support/console.hpp"
#include "support/log_time.hpp"

namespace depot::transport {

void logServerLine(std::string_view message) noexcept {
    logServerLine({message});
}

void logServerLine(std::initializer_list<std::string_view> parts) noexcept {
    logServerLine(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// The date and time, the message's parts and a line feed go out together.
void logServerLine(std::span<const std::string_view> parts) noexcept {
    std::array<char, support::logDateTimeLength + 1> dateTime{};
    support::formatLogDateTime(
        std::time(nullptr),
        std::span<char, support::logDateTimeLength>(dateTime.data(), support::logDateTimeLength));
    dateTime.back() = ' ';
    std::array<std::string_view, maxServerLineParts + 2> line{};
    std::size_t count = 0;
    line[count++] = {dateTime.data(), dateTime.size()};
    bool endsWithLineFeed = false;
    for (const std::string_view part : parts) {
        if (count == maxServerLineParts + 1) {
            break;
        }
        if (!part.empty()) {
            line[count++] = part;
            endsWithLineFeed = part.back() == '\n';
        }
    }
    if (!endsWithLineFeed) {
        line[count++] = "\n";
    }
    support::writeConsole(2, std::span<const std::string_view>(line.data(), count));
}

}  // namespace depot::transport
