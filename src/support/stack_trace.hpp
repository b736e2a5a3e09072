#pragma once

// Stack traces for failure reports: recorded at every throw, symbolised to source lines when
// reported.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace depot::support {

// The code addresses of one thread's stack, innermost first. Each is a return address, as the
// unwinder reports it.
struct StackTrace {
    std::vector<std::uintptr_t> frames;
};

// Captures the calling thread's stack, at most 128 frames. With `skip` 0 it starts at the caller of
// this function; each unit of `skip` leaves out one more frame from the inside. Works on any stack,
// fiber stacks included.
[[nodiscard]] StackTrace captureStackTrace(int skip = 0);

// The stack as it stood where `failure` was thrown, innermost first, starting at the frame that
// threw it (the frames of the throw itself are left out).
//
// Every throw expression of the process passes a hook that stores the raw addresses in a small
// thread-local ring, keyed by the exception object; symbolisation happens only on demand. The
// record is consumed. Returns nothing when this thread holds no record for `failure`: it was
// thrown on another thread, raised without a throw expression (std::rethrow_exception of an
// std::make_exception_ptr), or several newer exceptions were thrown on this thread since.
[[nodiscard]] std::optional<StackTrace> takeThrowTrace(const std::exception_ptr& failure) noexcept;

// `raised` without the frame that caught the failure. `catching` is a trace captured after the
// catch, in a callee of the catching function; both share every frame outside the catching one,
// so the innermost frame of `raised` that lies just inside that common part is the catching frame
// (at its call into the try block). Without a common part `raised` is returned unchanged.
[[nodiscard]] StackTrace dropCatchingFrame(StackTrace raised, const StackTrace& catching);

// One frame after symbolisation. An inlined call gives a frame of its own, with the same address.
struct SourceFrame {
    std::string file;            // source path as the debug information names it; empty if unknown
    int line = 0;                // 1-based; 0 if unknown
    std::uintptr_t address = 0;  // the code address within the call (return address minus one)
    std::string function;        // full name, demangled; empty if unknown
};

// Resolves each address to its frames through the debug information and symbol tables of the
// executable and its shared libraries. Thread-safe; concurrent calls take turns. Names of
// compiler-made copies of a function (" [clone .cold]", "main.cold") are given as the function's
// own name.
[[nodiscard]] std::vector<SourceFrame> symbolizeStackTrace(const StackTrace& trace);

// The trace text, for each frame:
//   "<file>:<line> (0x<address in lower-case hex>)\n"   ("???" when the file is unknown)
//   "\t<function>: <source line, trimmed>\n"             only when the file can be read
// with "???" for an unknown function and for a line outside the file; the function is cut with
// shortFunctionName. A file is read whole when it differs from the file last read successfully;
// a file that cannot be read leaves that one current.
[[nodiscard]] std::string formatSourceFrames(std::span<const SourceFrame> frames);

// symbolizeStackTrace, then formatSourceFrames.
[[nodiscard]] std::string formatStackTrace(const StackTrace& trace);

// `fullName` without everything up to and including its last "/", then without everything up to
// and including its first ".", with each middle dot "·" (U+00B7) replaced by ".".
[[nodiscard]] std::string shortFunctionName(std::string_view fullName);

}  // namespace depot::support
