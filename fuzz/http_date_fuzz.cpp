// Fuzzes the HTTP date reader: any text either is no date or gives a date that, written as an
// IMF-fixdate, reads back as the same second.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> seconds = depot::transport::parseHttpDate(text);
    if (!seconds) {
        return 0;
    }
    // Every form holds a year from 0000 to 9999 at most.
    if (*seconds < -62167219200 || *seconds > 253402300799) {
        std::abort();
    }
    // Every such second has an IMF-fixdate, and it reads back as the same second.
    const std::string written = depot::transport::formatHttpDate(*seconds);
    if (depot::transport::parseHttpDate(written) != seconds) {
        std::abort();
    }
    return 0;
}
