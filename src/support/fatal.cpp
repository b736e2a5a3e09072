// The start-up panic: the message, a stack trace, and exit status 2.

#include "support/fatal.hpp"

#include <cstdlib>
#include <string>

#include "support/console.hpp"
#include "support/stack_trace.hpp"

namespace depot::support {

void panicAtStartup(std::string_view message) {
    std::string text = "panic: ";
    text += message;
    text += "\n\n";
    // The trace starts at the code that gave up, not inside this function.
    text += formatStackTrace(captureStackTrace(1));
    writeConsole(2, text);
    std::_Exit(2);
}

}  // namespace depot::support
