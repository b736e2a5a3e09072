#include "transport/http_date.hpp"

#include <array>
#include <chrono>
#include <ctime>

namespace depot::transport {
namespace {

constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t firstFourDigitSecond = -62167219200;
constexpr std::int64_t lastFourDigitSecond = 253402300799;

void putTwoDigits(char* at, unsigned value) noexcept {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

bool formatHttpDate(std::int64_t seconds, std::span<char, httpDateLength> out) noexcept {
    if (seconds < firstFourDigitSecond || seconds > lastFourDigitSecond) {
        return false;
    }
    // The civil calendar of <chrono> is proleptic Gregorian and pure arithmetic: no time zone
    // lock, and the same answer for every second of the range, before 1970 included.
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> time{at - day};
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    char* p = out.data();
    weekdays[weekday{day}.c_encoding()].copy(p, 3);
    p[3] = ',';
    p[4] = ' ';
    putTwoDigits(p + 5, static_cast<unsigned>(date.day()));
    p[7] = ' ';
    months[static_cast<unsigned>(date.month()) - 1].copy(p + 8, 3);
    p[11] = ' ';
    putTwoDigits(p + 12, year / 100);
    putTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    putTwoDigits(p + 17, static_cast<unsigned>(time.hours().count()));
    p[19] = ':';
    putTwoDigits(p + 20, static_cast<unsigned>(time.minutes().count()));
    p[22] = ':';
    putTwoDigits(p + 23, static_cast<unsigned>(time.seconds().count()));
    std::string_view(" GMT").copy(p + 25, 4);
    return true;
}

std::string formatHttpDate(std::int64_t seconds) {
    std::string text(httpDateLength, ' ');
    if (!formatHttpDate(seconds, std::span<char, httpDateLength>(text.data(), httpDateLength))) {
        text.clear();
    }
    return text;
}

std::string_view currentHttpDate() noexcept {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::array<char, httpDateLength> cached{};
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        // Today is well inside the years an IMF-fixdate can write.
        (void)formatHttpDate(now, cached);
        cachedSecond = now;
    }
    return {cached.data(), cached.size()};
}

}  // namespace depot::transport
