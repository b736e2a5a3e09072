#pragma once

// The text of a caught failure, as every report and log line of a failure shows it.

#include <exception>
#include <string>
#include <string_view>

namespace depot::support {

// The text the failure carries: what() of an std::exception, the text of a thrown string, string
// view or character pointer; for anything else "unknown failure of type <type>", and for a null
// `failure` "unknown failure".
[[nodiscard]] std::string failureMessage(const std::exception_ptr& failure);

// failureMessage without allocating, for a failure that may be the memory running out: the same
// text, except "unknown failure" for a type that carries none. The view points into the failure,
// so it stays valid while `failure` is held.
[[nodiscard]] std::string_view failureText(const std::exception_ptr& failure) noexcept;

}  // namespace depot::support
