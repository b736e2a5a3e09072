// A count of nanoseconds as text: below a second in one unit with its decimals, from a second on
// in hours, minutes and seconds.

#include "support/duration_text.hpp"

#include <array>

#include "support/text.hpp"

namespace depot::support {
namespace {

constexpr std::uint64_t nanosPerMicro = 1'000;
constexpr std::uint64_t nanosPerMilli = 1'000'000;
constexpr std::uint64_t nanosPerSecond = 1'000'000'000;

// Appends value / 10^decimals with the remainder as at most `decimals` digits after a point,
// trailing zeros (and a bare point) dropped.
void appendFixedPoint(std::string& out, std::uint64_t value, int decimals) {
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    appendDecimal(out, value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction == 0) {
        return;
    }
    int digits = decimals;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    std::array<char, 9> text{};
    for (int i = digits - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out += '.';
    out.append(text.data(), static_cast<std::size_t>(digits));
}

}  // namespace

void appendDurationText(std::string& out, std::int64_t nanoseconds) {
    if (nanoseconds == 0) {
        out += "0s";
        return;
    }
    // The magnitude as unsigned, so that the most negative value needs no special case.
    std::uint64_t magnitude = static_cast<std::uint64_t>(nanoseconds);
    if (nanoseconds < 0) {
        out += '-';
        magnitude = ~magnitude + 1;
    }
    if (magnitude < nanosPerMicro) {
        appendDecimal(out, magnitude);
        out += "ns";
        return;
    }
    if (magnitude < nanosPerMilli) {
        appendFixedPoint(out, magnitude, 3);
        out += "\u00B5s";
        return;
    }
    if (magnitude < nanosPerSecond) {
        appendFixedPoint(out, magnitude, 6);
        out += "ms";
        return;
    }
    const std::uint64_t wholeSeconds = magnitude / nanosPerSecond;
    const std::uint64_t hours = wholeSeconds / 3600;
    const std::uint64_t minutes = wholeSeconds / 60 % 60;
    if (hours > 0) {
        appendDecimal(out, hours);
        out += 'h';
    }
    if (hours > 0 || minutes > 0) {
        appendDecimal(out, minutes);
        out += 'm';
    }
    appendFixedPoint(out, magnitude % (60 * nanosPerSecond), 9);
    out += 's';
}

std::string durationText(std::chrono::nanoseconds duration) {
    std::string out;
    appendDurationText(out, duration.count());
    return out;
}

}  // namespace depot::support
