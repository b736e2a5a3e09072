#include "transport/http_date.hpp"

#include <array>
#include <string_view>

namespace depot::transport {
namespace {

constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void putTwoDigits(char* at, int value) noexcept {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void formatHttpDate(std::time_t seconds, std::span<char, httpDateLength> out) noexcept {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char* p = out.data();
    weekdays[static_cast<std::size_t>(utc.tm_wday)].copy(p, 3);
    p[3] = ',';
    p[4] = ' ';
    putTwoDigits(p + 5, utc.tm_mday);
    p[7] = ' ';
    months[static_cast<std::size_t>(utc.tm_mon)].copy(p + 8, 3);
    p[11] = ' ';
    const int year = utc.tm_year + 1900;
    putTwoDigits(p + 12, (year / 100) % 100);
    putTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    putTwoDigits(p + 17, utc.tm_hour);
    p[19] = ':';
    putTwoDigits(p + 20, utc.tm_min);
    p[22] = ':';
    putTwoDigits(p + 23, utc.tm_sec);
    std::string_view(" GMT").copy(p + 25, 4);
}

std::string formatHttpDate(std::time_t seconds) {
    std::string text(httpDateLength, ' ');
    formatHttpDate(seconds, std::span<char, httpDateLength>(text.data(), httpDateLength));
    return text;
}

std::string_view currentHttpDate() noexcept {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::array<char, httpDateLength> cached{};
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        formatHttpDate(now, cached);
        cachedSecond = now;
    }
    return {cached.data(), cached.size()};
}

}  // namespace depot::transport
