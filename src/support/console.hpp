#pragma once

// Console output of the whole process: writes that never interleave, and the broken-pipe policy.

#include <string_view>

namespace depot::support {

// Writes the whole of `text` to the console descriptor `fd` (1 or 2). Console writes of the whole
// process are serialised: one writer at a time, and a short write is continued before the next
// writer starts, so `text` never interleaves with any other console text, on any thread, however
// long it is. Blocks until written; nothing is buffered. A failed write is ignored, except that a
// write to a pipe whose reader has gone ends the process as an unhandled SIGPIPE would: SIGPIPE
// is ignored process-wide so that sockets only fail with EPIPE, and the console restores the
// default action before raising it. Never call it from a signal handler.
void writeConsole(int fd, std::string_view text) noexcept;

// Ignores SIGPIPE for the whole process; called once at start, before any thread exists.
void ignoreBrokenPipeSignal() noexcept;

}  // namespace depot::support
