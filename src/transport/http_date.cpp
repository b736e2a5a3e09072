// Writing the IMF-fixdate (cached per thread and second), and reading the IMF-fixdate, RFC 850
// and asctime forms.

#include "transport/http_date.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>

namespace depot::transport {
namespace {

// The order is fixed by formatHttpDate, which indexes the table with weekday::c_encoding(), where
// Sunday is 0. Each name must stay three bytes long, since it is copied into a fixed-width place.
constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// January sits at index 0, so reading adds one to the index and writing subtracts one from the
// month.
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t firstFourDigitSecond = -62167219200;
constexpr std::int64_t lastFourDigitSecond = 253402300799;

// Needs a value below 100: 7 gives "07", while 100 would put a non-digit in the first place.
void putTwoDigits(char* at, unsigned value) noexcept {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// Holds the numbers as they were read; their ranges are checked only in toEpochSeconds. A form
// that fails midway may leave some members set, which does no harm, because a form that succeeds
// has written all six.
struct Fields {
    int year = 0;
    unsigned month = 0;  // 1..12
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A cursor over the text; every step either consumes what it expects or fails.
class Reader {
public:
    explicit Reader(std::string_view text) noexcept : rest_(text) {}

    // On a mismatch the cursor stays put, so that a caller can try an alternative at the same
    // place, as readRfc850 does with "GMT" and "UTC".
    bool literal(std::string_view expected) noexcept {
        if (!rest_.starts_with(expected)) {
            return false;
        }
        rest_.remove_prefix(expected.size());
        return true;
    }

    // Takes exactly `count` digits, with no sign or padding. The cursor and `value` change only
    // once all of them have passed. A surplus digit is left for the next step to refuse: two
    // digits of "1994" give 19 and leave "94".
    bool digits(std::size_t count, int& value) noexcept {
        if (rest_.size() < count) {
            return false;
        }
        int result = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') {
                return false;
            }
            result = result * 10 + (c - '0');
        }
        rest_.remove_prefix(count);
        value = result;
        return true;
    }

    // The first match wins, which is sound only while no name in a table is the beginning of a
    // later one.
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, unsigned& index) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<unsigned>(i);
                return true;
            }
        }
        return false;
    }

    // "HH:MM:SS"
    bool timeOfDay(Fields& f) noexcept {
        return digits(2, f.hour) && literal(":") && digits(2, f.minute) && literal(":") &&
               digits(2, f.second);
    }

    bool month(Fields& f) noexcept {
        unsigned index = 0;
        if (!oneOf(months, index)) {
            return false;
        }
        f.month = index + 1;
        return true;
    }

    bool dayOfMonth(Fields& f) noexcept {
        int value = 0;
        if (!digits(2, value)) {
            return false;
        }
        f.day = static_cast<unsigned>(value);
        return true;
    }

    [[nodiscard]] bool atEnd() const noexcept { return rest_.empty(); }

private:
    std::string_view rest_;
};

// IMF-fixdate: day-name "," SP DD SP month SP YYYY SP HH:MM:SS SP "GMT".
bool readImfFixdate(std::string_view text, Fields& f) noexcept {
    Reader in(text);
    unsigned ignored = 0;
    return in.oneOf(weekdays, ignored) && in.literal(", ") && in.dayOfMonth(f) && in.literal(" ") &&
           in.month(f) && in.literal(" ") && in.digits(4, f.year) && in.literal(" ") &&
           in.timeOfDay(f) && in.literal(" GMT") && in.atEnd();
}

// RFC 850: day-name-l "," SP DD "-" month "-" YY SP HH:MM:SS SP zone.
bool readRfc850(std::string_view text, Fields& f) noexcept {
    Reader in(text);
    unsigned ignored = 0;
    int shortYear = 0;
    if (!(in.oneOf(longWeekdays, ignored) && in.literal(", ") && in.dayOfMonth(f) &&
          in.literal("-") && in.month(f) && in.literal("-") && in.digits(2, shortYear) &&
          in.literal(" ") && in.timeOfDay(f) && in.literal(" ") &&
          (in.literal("GMT") || in.literal("UTC")) && in.atEnd())) {
        return false;
    }
    f.year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
    return true;
}

// asctime: day-name SP month SP (DD | SP D) SP HH:MM:SS SP YYYY.
bool readAsctime(std::string_view text, Fields& f) noexcept {
    Reader in(text);
    unsigned ignored = 0;
    if (!(in.oneOf(weekdays, ignored) && in.literal(" ") && in.month(f) && in.literal(" "))) {
        return false;
    }
    int day = 0;
    // The space after the month is already consumed, so a second one marks a padded one-digit day:
    // "Nov  6" comes through here, "Nov 16" through the two-digit branch.
    if (in.literal(" ")) {
        if (!in.digits(1, day)) {
            return false;
        }
    } else if (!in.digits(2, day)) {
        return false;
    }
    f.day = static_cast<unsigned>(day);
    return in.literal(" ") && in.timeOfDay(f) && in.literal(" ") && in.digits(4, f.year) &&
           in.atEnd();
}

std::optional<std::int64_t> toEpochSeconds(const Fields& f) noexcept {
    using namespace std::chrono;
    // Building the date checks nothing; ok() then refuses days the calendar lacks, such as day 00
    // or 29 Feb 2023. Only upper bounds are tested for the time, since digits() cannot yield a
    // negative number.
    const year_month_day date{year{f.year}, month{f.month}, day{f.day}};
    // A leap second (60) is refused: the epoch count has no place for it.
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) {
        return std::nullopt;
    }
    // For 6 Nov 1994 08:49:37 this is 9075 days of 86400 seconds plus 31777 seconds, which makes
    // 784111777.
    const sys_seconds at = sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
    return at.time_since_epoch().count();
}

}  // namespace

bool formatHttpDate(std::int64_t seconds, std::span<char, httpDateLength> out) noexcept {
    // Tested before the first write, so a refused second leaves `out` untouched. It also keeps the
    // year within 0 to 9999, which the unsigned cast and both putTwoDigits calls for the year rely
    // on.
    if (seconds < firstFourDigitSecond || seconds > lastFourDigitSecond) {
        return false;
    }
    // The civil calendar of <chrono> is proleptic Gregorian and pure arithmetic: no time zone
    // lock, and the same answer for every second of the range, before 1970 included.
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds{seconds}};
    // floor rounds towards the past, so the time of day is never negative: second -1 falls on 31
    // Dec 1969 at 23:59:59. A truncating cast would pick 1 Jan 1970 instead.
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
    // Four bytes from offset 25 end exactly at httpDateLength, 29.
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

// The view refers to the calling thread's own buffer, which a later call on that thread overwrites
// once the second has changed. A caller that needs the text for longer must copy it.
std::string_view currentHttpDate() noexcept {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::array<char, httpDateLength> cached{};
    const std::time_t now = std::time(nullptr);
    // Tested for inequality rather than for a later time, so a clock that is set back also
    // refreshes the text.
    if (now != cachedSecond) {
        // Today is well inside the years an IMF-fixdate can write.
        (void)formatHttpDate(now, cached);
        cachedSecond = now;
    }
    return {cached.data(), cached.size()};
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) noexcept {
    Fields f;
    // What follows the weekday tells the forms apart: "Sun,", "Sunday," or "Sun ". Once a form has
    // read the text the choice is final, so an impossible date such as 31 Feb gives nothing
    // without the other forms being tried.
    if (readImfFixdate(text, f) || readRfc850(text, f) || readAsctime(text, f)) {
        return toEpochSeconds(f);
    }
    return std::nullopt;
}

}  // namespace depot::transport
