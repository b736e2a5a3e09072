// Writing the debug diagnostics, each line in one console write.

#include "support/diagnostics.hpp"

#include <string>

#include "support/console.hpp"
#include "support/run_mode.hpp"

namespace depot::support {

void printDiagnostic(std::string_view text) {
    if (!isDebugMode()) {
        return;
    }
    std::string line;
    // The 2 covers the space and a line feed that may follow, so the appends below never
    // reallocate.
    line.reserve(debugTag.size() + 2 + text.size());
    line += debugTag;
    line += ' ';
    line += text;
    // The tag and space are already in, so back() is valid even for an empty text. A text ending
    // in "\n\n" gains nothing and keeps its blank line.
    if (line.back() != '\n') {
        line += '\n';
    }
    writeConsole(1, line);
}

std::string padRight(std::string_view text, std::size_t width) {
    std::string padded(text);
    // Without this check the unsigned subtraction would wrap for a longer text. "GET" at width 6
    // gains 3 spaces; widths count bytes.
    if (padded.size() < width) {
        padded.append(width - padded.size(), ' ');
    }
    return padded;
}

}  // namespace depot::support

namespace depot::support {

void printStartupWarnings() {
    printDiagnostic(
        "[WARNING] Creating a server instance with the access logger and failure recovery "
        "already attached.\n\n");
    printDiagnostic(
        "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
        " - using env:\texport DEPOT_MODE=release\n"
        " - using code:\tdepot::support::setRunMode(depot::support::RunMode::release)\n\n");
}

void printRouteLine(std::string_view method,
                    std::string_view pattern,
                    std::string_view handlerName,
                    std::size_t handlerCount) {
    // printDiagnostic checks the mode too, but testing here first avoids building the strings for
    // nothing.
    if (!isDebugMode()) {
        return;
    }
    printDiagnostic(padRight(method, 6) + " " + padRight(pattern, 25) + " --> " +
                    std::string(handlerName) + " (" + std::to_string(handlerCount) +
                    " handlers)\n");
}

void printStartError(std::string_view errorText) {
    if (!isDebugMode() || errorText.empty()) {
        return;
    }
    // Built here because printDiagnostic writes to descriptor 1, while this line goes to 2.
    std::string line(debugTag);
    line += " [ERROR] ";
    line += errorText;
    line += '\n';
    writeConsole(2, line);
}

}  // namespace depot::support
