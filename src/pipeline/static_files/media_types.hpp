#pragma once

// The media type of a file: by its extension, else by sniffing its first bytes.

#include <string>
#include <string_view>

namespace depot::pipeline {

// The media type for a file-name extension (with its leading dot, such as ".html"): exact lookup,
// then lower-case lookup, in the process-wide extension table. Empty when the table does not hold
// it. The first call fills the table from the host's MIME files; later calls take no lock. When a
// host file cannot be read to its end, the call that ran the fill throws (and no later call does).
// The text lives in the table, which is never changed after the fill: it stays valid for good.
[[nodiscard]] std::string_view typeForExtension(std::string_view extension);

// The media type that the first bytes of a file suggest; never empty. Only the first 512 bytes of
// `leadingBytes` are looked at. Keeps no state.
[[nodiscard]] std::string_view sniffContentType(std::string_view leadingBytes);

}  // namespace depot::pipeline
