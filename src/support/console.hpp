#pragma once

// Console output of the whole process: writes that never interleave, the broken-pipe policy, and
// standard descriptors that are never left closed.

#include <span>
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

// Writes `parts` one after another as one text, as writeConsole above does with a single one; a
// text composed of pieces goes out without being copied together first, so writing it allocates
// nothing.
void writeConsole(int fd, std::span<const std::string_view> parts) noexcept;

// What a console write does when it fails with `error` (an errno value): nothing, but that a
// pipe whose reader has gone (EPIPE) ends the process as an unhandled SIGPIPE would. For console
// writes made elsewhere than writeConsole.
void noteConsoleWriteFailure(int error) noexcept;

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that the
// process's own descriptors (sockets, event loops, files) never take a console number: a console
// line would otherwise go into one of them, and a write to a socket could end the process by
// SIGPIPE. Call it first thing in main, before anything opens a descriptor. A /dev/null that
// cannot be opened then is a fatal start-up failure.
void openClosedStandardDescriptors();

// Ignores SIGPIPE for the whole process; called once at start, before any thread exists.
void ignoreBrokenPipeSignal() noexcept;

}  // namespace depot::support
