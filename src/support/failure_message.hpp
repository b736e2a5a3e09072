#pragma once

// The text of a caught failure, as every report and log line of a failure shows it.

#include <exception>
#include <string>

namespace depot::support {

// The text the failure carries: what() of an std::exception, the text of a thrown string, string
// view or character pointer; for anything else "unknown failure of type <type>", and for a null
// `failure` "unknown failure".
[[nodiscard]] std::string failureMessage(const std::exception_ptr& failure);

}  // namespace depot::support
