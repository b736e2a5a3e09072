// The throw hook that records where each exception was raised, symbolisation through libbacktrace,
// and the trace's text.

#include "support/stack_trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "support/file_descriptor.hpp"
#include "support/text.hpp"

namespace depot::support {
namespace {

constexpr std::size_t maxFrames = 128;

struct AddressSink {
    std::uintptr_t* frames;
    std::size_t count;
    int skip;
};

_Unwind_Reason_Code collectAddress(_Unwind_Context* context, void* data) {
    auto* sink = static_cast<AddressSink*>(data);
    int beforeInstruction = 0;
    std::uintptr_t address = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (address == 0) {
        return _URC_END_OF_STACK;
    }
    if (sink->skip > 0) {
        --sink->skip;
        return _URC_NO_REASON;
    }
    // A signal frame reports the interrupted instruction itself; store it like a return address so
    // that every entry means "the call ends just before this address".
    if (beforeInstruction != 0) {
        ++address;
    }
    sink->frames[sink->count++] = address;
    return sink->count == maxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The throw hook runs inside every throw expression, on whatever stack the thrower is on (fiber
// stacks included), so it only copies raw addresses into storage of its own thread: no allocation,
// no lock, no symbol lookup. A few slots keep the record of an exception that is still in flight
// while a handler throws and catches others; records are matched by the exception object.
struct ThrowRecord {
    const void* object;
    std::size_t count;
    std::array<std::uintptr_t, maxFrames> frames;
};
constexpr std::size_t throwRecordSlots = 4;
thread_local std::array<ThrowRecord, throwRecordSlots> throwRecords{};
thread_local std::size_t nextThrowRecord = 0;

[[gnu::noinline]] void recordThrow(const void* object) noexcept {
    ThrowRecord& record = throwRecords[nextThrowRecord++ % throwRecordSlots];
    record.object = nullptr;
    // Two frames belong to the throw machinery: this function and the hook that calls it.
    AddressSink sink{record.frames.data(), 0, 2};
    _Unwind_Backtrace(collectAddress, &sink);
    record.count = sink.count;
    record.object = object;
}

#if !defined(DEPOT_WRAP_CXA_THROW)
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow runtimeCxaThrow() noexcept {
    static std::atomic<CxaThrow> next{nullptr};
    CxaThrow throwFunction = next.load(std::memory_order_acquire);
    if (throwFunction == nullptr) {
        void* symbol = ::dlsym(RTLD_NEXT, "__cxa_throw");
        if (symbol == nullptr) {
            // Only possible when the C++ runtime is linked statically into the same object as
            // this hook; no exception could be thrown at all then.
            std::abort();
        }
        std::memcpy(&throwFunction, &symbol, sizeof throwFunction);
        next.store(throwFunction, std::memory_order_release);
    }
    return throwFunction;
}
#endif

// The address of the thrown object, which is what __cxa_throw received. The Itanium C++ ABI
// runtime behind libstdc++ represents an exception_ptr as exactly that pointer.
const void* thrownObject(const std::exception_ptr& failure) noexcept {
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(static_cast<void*>(&object), static_cast<const void*>(&failure), sizeof object);
    return object;
}

void ignoreError(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

// Held for every use of the symbol state. The state fills its tables lazily; in its threaded mode
// other threads' lookups read them partly through the library's own atomics, which the thread
// sanitizer cannot see, and partly through plain reads that the language counts as races.
// Lookups only happen for failure reports, so taking turns costs nothing that matters.
std::mutex symbolMutex;

backtrace_state* symbolState() {
    // One state for the process; it reads the debug information of each object once, on first
    // use.
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    return state;
}

struct FrameSink {
    std::vector<SourceFrame>* frames;
    std::uintptr_t address;
};

int collectFrame(
    void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function) {
    auto* sink = static_cast<FrameSink*>(data);
    sink->frames->push_back(SourceFrame{file != nullptr ? file : "", line, sink->address,
                                        function != nullptr ? function : ""});
    return 0;
}

void collectSymbol(void* data,
                   std::uintptr_t /*pc*/,
                   const char* symbol,
                   std::uintptr_t /*value*/,
                   std::uintptr_t /*size*/) {
    if (symbol != nullptr) {
        *static_cast<std::string*>(data) = symbol;
    }
}

// A symbol or debug-information name as a C++ programmer writes it: demangled, and without the
// mark of a compiler-made copy, which names the same source function.
std::string readableName(const std::string& symbol) {
    if (symbol.starts_with("_Z")) {
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
        if (status == 0 && demangled != nullptr) {
            std::string name = demangled.get();
            if (const std::size_t clone = name.find(" [clone "); clone != std::string::npos) {
                name.erase(clone);
            }
            return name;
        }
    }
    std::string name = symbol;
    if (const std::size_t dot = name.find('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

std::vector<std::string_view> splitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = content.find('\n');
        lines.push_back(content.substr(0, end));
        if (end == std::string_view::npos) {
            return lines;
        }
        content.remove_prefix(end + 1);
    }
}

std::string_view sourceLine(const std::vector<std::string_view>& lines, int line) {
    if (line < 1 || static_cast<std::size_t>(line) > lines.size()) {
        return "???";
    }
    return trimAsciiSpace(lines[static_cast<std::size_t>(line) - 1]);
}

}  // namespace

StackTrace captureStackTrace(int skip) {
    std::array<std::uintptr_t, maxFrames> frames{};
    AddressSink sink{frames.data(), 0, skip + 1};
    _Unwind_Backtrace(collectAddress, &sink);
    return StackTrace{{frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(sink.count)}};
}

std::optional<StackTrace> takeThrowTrace(const std::exception_ptr& failure) noexcept {
    const void* object = thrownObject(failure);
    if (object == nullptr) {
        return std::nullopt;
    }
    for (std::size_t age = 1; age <= throwRecordSlots; ++age) {
        ThrowRecord& record = throwRecords[(nextThrowRecord - age) % throwRecordSlots];
        if (record.object != object) {
            continue;
        }
        // Consumed, so that a later exception object at the same address cannot match it.
        record.object = nullptr;
        try {
            return StackTrace{{record.frames.begin(),
                               record.frames.begin() + static_cast<std::ptrdiff_t>(record.count)}};
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

StackTrace dropCatchingFrame(StackTrace raised, const StackTrace& catching) {
    std::vector<std::uintptr_t>& inner = raised.frames;
    const std::vector<std::uintptr_t>& outer = catching.frames;
    std::size_t common = 0;
    while (common < inner.size() && common < outer.size() &&
           inner[inner.size() - 1 - common] == outer[outer.size() - 1 - common]) {
        ++common;
    }
    if (common == 0 || common == inner.size()) {
        return raised;
    }
    inner.erase(inner.begin() + static_cast<std::ptrdiff_t>(inner.size() - 1 - common));
    return raised;
}

std::vector<SourceFrame> symbolizeStackTrace(const StackTrace& trace) {
    std::vector<SourceFrame> frames;
    const std::lock_guard lock(symbolMutex);
    backtrace_state* state = symbolState();
    for (const std::uintptr_t returnAddress : trace.frames) {
        // Looking up the return address itself could name the line after the call.
        const std::uintptr_t address = returnAddress - 1;
        const std::size_t first = frames.size();
        std::string symbol;
        if (state != nullptr) {
            FrameSink sink{&frames, address};
            backtrace_pcinfo(state, address, collectFrame, ignoreError, &sink);
            backtrace_syminfo(state, address, collectSymbol, ignoreError, &symbol);
        }
        if (frames.size() == first) {
            frames.push_back(SourceFrame{{}, 0, address, {}});
        }
        // The last frame of an address is the function the code belongs to (the ones before it were
        // inlined into it). The symbol table names it in full, where the debug information may give
        // only the unqualified name.
        if (!symbol.empty()) {
            frames.back().function = symbol;
        }
        for (std::size_t i = first; i < frames.size(); ++i) {
            frames[i].function = readableName(frames[i].function);
        }
    }
    return frames;
}

std::string formatSourceFrames(std::span<const SourceFrame> frames) {
    std::string text;
    std::string currentFile;
    std::string content;
    std::vector<std::string_view> lines;
    for (const SourceFrame& frame : frames) {
        std::array<char, 48> position{};
        std::snprintf(position.data(), position.size(), ":%d (0x%zx)\n", frame.line,
                      static_cast<std::size_t>(frame.address));
        text += frame.file.empty() ? "???" : frame.file;
        text += position.data();
        if (frame.file.empty()) {
            continue;
        }
        if (frame.file != currentFile) {
            std::optional<std::string> read = readWholeFile(frame.file);
            if (!read) {
                continue;
            }
            content = std::move(*read);
            currentFile = frame.file;
            lines = splitLines(content);
        }
        text += '\t';
        text += frame.function.empty() ? std::string("???") : shortFunctionName(frame.function);
        text += ": ";
        text += sourceLine(lines, frame.line);
        text += '\n';
    }
    return text;
}

std::string formatStackTrace(const StackTrace& trace) {
    const std::vector<SourceFrame> frames = symbolizeStackTrace(trace);
    return formatSourceFrames(frames);
}

std::string shortFunctionName(std::string_view fullName) {
    if (const std::size_t slash = fullName.rfind('/'); slash != std::string_view::npos) {
        fullName.remove_prefix(slash + 1);
    }
    if (const std::size_t dot = fullName.find('.'); dot != std::string_view::npos) {
        fullName.remove_prefix(dot + 1);
    }
    constexpr std::string_view middleDot = "\u00b7";
    std::string name;
    name.reserve(fullName.size());
    for (;;) {
        const std::size_t at = fullName.find(middleDot);
        name += fullName.substr(0, at);
        if (at == std::string_view::npos) {
            return name;
        }
        name += '.';
        fullName.remove_prefix(at + middleDot.size());
    }
}

}  // namespace depot::support

#if defined(DEPOT_WRAP_CXA_THROW)
// The static build links the C++ runtime into the executable, where a second definition of
// __cxa_throw would clash with the runtime's own. There the linker sends every call of __cxa_throw
// to this wrapper instead (-Wl,--wrap=__cxa_throw), the calls inside the runtime library included,
// and __real___cxa_throw names the runtime's own.
extern "C" [[noreturn]] void __real___cxa_throw(void* object,
                                                std::type_info* type,
                                                void (*destroy)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object,
                                                std::type_info* type,
                                                void (*destroy)(void*)) {
    depot::support::recordThrow(object);
    __real___cxa_throw(object, type, destroy);
}
#else
// Every throw expression of the process passes here first: the executable's definition takes
// precedence over the C++ runtime's, for throws inside the runtime library too. The hook records
// where the exception was raised, before any frame is unwound, then hands over to the runtime's
// own __cxa_throw (or to whatever interposed it before us, such as a sanitizer).
extern "C" void __cxxabiv1::__cxa_throw(void* object,
                                        std::type_info* type,
                                        void (*destroy)(void*)) {
    depot::support::recordThrow(object);
    depot::support::runtimeCxaThrow()(object, type, destroy);
    std::abort();  // not reached: the runtime's __cxa_throw does not return
}
#endif
