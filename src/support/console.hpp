#pragma once

#include <string_view>

namespace depot::support {

// Writes `text` to the console descriptor `fd` (1 or 2) with a single write(2), so that lines
// from concurrent writers never interleave within a line. Nothing is buffered. A failed write is
// ignored, except that a write to a pipe whose reader has gone ends the process as an unhandled
// SIGPIPE would: SIGPIPE is ignored process-wide so that sockets only fail with EPIPE, and the
// console restores the default action before raising it.
void writeConsole(int fd, std::string_view text) noexcept;

// Ignores SIGPIPE for the whole process; called once at start, before any thread exists.
void ignoreBrokenPipeSignal() noexcept;

}  // namespace depot::support
