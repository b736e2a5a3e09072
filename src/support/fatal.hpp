#pragma once

// Ending the process on a start-up failure.

#include <string_view>

namespace depot::support {

// A fatal start-up failure: writes "panic: " and `message` on standard error, then a trace of the
// calling thread's stack, and ends the process with exit status 2. Only assembly calls it; nothing
// on the request path does.
[[noreturn]] void panicAtStartup(std::string_view message);

}  // namespace depot::support
