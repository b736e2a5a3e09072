// Local time in fixed-width fields, memoised per thread and second for the access log.

#include "support/log_time.hpp"

#include <array>

namespace depot::support {
namespace {

// Fills the places from the right, so 7 with a count of 2 becomes "07"; higher digits that do not
// fit are dropped. The value must not be negative, since its remainders would be negative too.
void putDigits(char* at, int value, int count) noexcept {
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Writes "YYYY/MM/DD<separator>hh:mm:ss" at `out`; the caller sizes it for the separator.
void formatLocal(std::time_t seconds, std::string_view separator, char* out) noexcept {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 come out as 2026/12.
    putDigits(out, local.tm_year + 1900, 4);
    out[4] = '/';
    putDigits(out + 5, local.tm_mon + 1, 2);
    out[7] = '/';
    putDigits(out + 8, local.tm_mday, 2);
    // copy returns the number of characters written, so the time starts at offset 13 after " - "
    // and at 11 after " ". No terminator is added.
    char* time = out + 10 + separator.copy(out + 10, separator.size());
    putDigits(time, local.tm_hour, 2);
    time[2] = ':';
    putDigits(time + 3, local.tm_min, 2);
    time[5] = ':';
    putDigits(time + 6, local.tm_sec, 2);
}

}  // namespace

std::string logTimeStamp(std::time_t seconds) {
    std::string text(logTimeStampLength, ' ');
    formatLocal(seconds, " - ", text.data());
    return text;
}

std::string_view cachedLogTimeStamp(std::time_t seconds) {
    thread_local bool filled = false;
    thread_local std::time_t cachedSecond = 0;
    thread_local std::array<char, logTimeStampLength> cached{};
    // The flag is needed because 0 is itself a valid second: without it, a thread's first call
    // with 0 would return the array's initial zero bytes.
    if (!filled || seconds != cachedSecond) {
        formatLocal(seconds, " - ", cached.data());
        cachedSecond = seconds;
        filled = true;
    }
    return {cached.data(), cached.size()};
}

std::string logDateTime(std::time_t seconds) {
    std::string text(logDateTimeLength, ' ');
    formatLocal(seconds, " ", text.data());
    return text;
}

void formatLogDateTime(std::time_t seconds, std::span<char, logDateTimeLength> out) noexcept {
    formatLocal(seconds, " ", out.data());
}

}  // namespace depot::support
