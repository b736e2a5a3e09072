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
    line.reserve(debugTag.size() + 2 + text.size());
    line += debugTag;
    line += ' ';
    line += text;
    if (line.back() != '\n') {
        line += '\n';
    }
    writeConsole(1, line);
}

std::string padRight(std::string_view text, std::size_t width) {
    std::string padded(text);
    if (padded.size() < width) {
        padded.append(width - padded.size(), ' ');
    }
    return padded;
}

}  // namespace depot::support
