/*
 * Checks the path of a stack trace from a throw to printed text. A throw leaves a record on its
 * thread, takeThrowTrace hands it over once for a given exception, symbolizeStackTrace turns
 * addresses into functions, files and lines, and formatSourceFrames prints them. Frames run from
 * the innermost outward throughout. The raisers and raiseWith supply failures whose origin is
 * known, so the tests can look for their names and lines.
 */
#include "support/stack_trace.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace depot::support {
namespace {

// Each raiser notes the line it raises on.
[[gnu::noinline]] void throwFromOwnCode(int& line) {
    // The offset of one holds only while the throw stands directly below.
    line = __LINE__ + 1;
    throw std::runtime_error("own");
}
// The throw statement is inside the standard library's at(), so library frames may lie inward of
// this function.
[[gnu::noinline]] void throwFromLibrary(int& line) {
    const std::vector<int> empty;
    line = __LINE__ + 1;
    static_cast<void>(empty.at(3));
}

// Kept out of line so that it is a frame of its own, outward of the raiser, at every optimisation
// level.
[[gnu::noinline]] std::exception_ptr raiseWith(void (*raiser)(int&), int& line) {
    try {
        raiser(line);
    } catch (...) {
        // The pointer keeps the exception alive after the handler ends, so its trace can still be
        // asked for.
        return std::current_exception();
    }
    // Reached only if the raiser returned without throwing.
    return nullptr;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

TEST(ThrowTrace, StartsWhereTheFailureWasRaisedAndIsTakenOnce) {
    struct Case {
        void (*raiser)(int&);
        std::string_view name;
        bool raiserIsInnermost;  // false when the runtime library throws on the raiser's behalf
    };
    const Case cases[] = {
        {throwFromOwnCode, "throwFromOwnCode", true},
        {throwFromLibrary, "throwFromLibrary", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int line = 0;
        const std::exception_ptr failure = raiseWith(c.raiser, line);
        const std::optional<StackTrace> trace = takeThrowTrace(failure);
        ASSERT_TRUE(trace.has_value());
        const std::vector<SourceFrame> frames = symbolizeStackTrace(*trace);
        ASSERT_FALSE(frames.empty());
        // When the library throws, its own frames may come first, so there the raiser is only
        // searched for in the loop below.
        if (c.raiserIsInnermost) {
            EXPECT_TRUE(contains(frames.front().function, c.name)) << frames.front().function;
        }
        bool raiserSeen = false;
        bool callerSeen = false;
        for (const SourceFrame& frame : frames) {
            // The frames that raise and record the exception must be cut off, or a trace would not
            // start at the code that failed.
            EXPECT_FALSE(contains(frame.function, "__cxa_throw"));
            EXPECT_FALSE(contains(frame.function, "recordThrow"));
            if (contains(frame.function, c.name)) {
                raiserSeen = true;
                EXPECT_TRUE(frame.file.ends_with("stack_trace_test.cpp")) << frame.file;
                EXPECT_EQ(frame.line, line);
            }
            callerSeen = callerSeen || contains(frame.function, "raiseWith(");
        }
        EXPECT_TRUE(raiserSeen);
        EXPECT_TRUE(callerSeen) << "the frames outward of the raiser are listed";
        EXPECT_FALSE(takeThrowTrace(failure).has_value()) << "a record is consumed";
    }
}

// The later throws happen on the same thread before the first trace is taken. The record must
// therefore be found by its exception, not by being the latest.
TEST(ThrowTrace, KeepsAFailureInFlightApartFromLaterOnes) {
    int line = 0;
    std::exception_ptr first;
    try {
        throwFromOwnCode(line);
    } catch (...) {
        first = std::current_exception();
        // A handler that throws and catches more while the first failure is being handled.
        for (int i = 0; i < 2; ++i) {
            try {
                throw std::logic_error("later");
            } catch (const std::logic_error&) {
            }
        }
    }
    const std::optional<StackTrace> trace = takeThrowTrace(first);
    ASSERT_TRUE(trace.has_value());
    EXPECT_TRUE(contains(symbolizeStackTrace(*trace).front().function, "throwFromOwnCode"));
}

TEST(ThrowTrace, HasNoRecordOfAFailureThrownOnAnotherThread) {
    std::exception_ptr failure;
    std::thread other([&failure] {
        int line = 0;
        failure = raiseWith(throwFromOwnCode, line);
    });
    // Joining also makes the other thread's write to failure visible here.
    other.join();
    // Without this check a null failure could pass for one that has no record.
    ASSERT_TRUE(failure);
    EXPECT_FALSE(takeThrowTrace(failure).has_value());
}

// The capturing function leaves its own frame out, so the test's body comes first.
TEST(StackTraceCapture, StartsAtTheCaller) {
    const StackTrace trace = captureStackTrace();
    ASSERT_FALSE(trace.frames.empty());
    EXPECT_TRUE(contains(symbolizeStackTrace(trace).front().function, "StartsAtTheCaller"));
}

// In the first row both traces end in 8, 9. The next frame inward in the raised trace is 5, which
// is dropped, leaving 1, 2, 8, 9. The catching trace has 6 in that place, because one frame shows
// a different address for each call it makes, so the frame is found by position and not by an
// equal address.
TEST(DropCatchingFrame, RemovesTheFrameJustInsideTheCommonOuterPart) {
    struct Case {
        std::vector<std::uintptr_t> raised;
        std::vector<std::uintptr_t> catching;
        std::vector<std::uintptr_t> expected;
    };
    // 9 and 8 are the outermost frames; 5 is the catching frame at its call into the try block,
    // 6 the same frame at its call into the recovery.
    const Case cases[] = {
        {{1, 2, 5, 8, 9}, {7, 6, 8, 9}, {1, 2, 8, 9}},
        {{1, 5, 9}, {6, 9}, {1, 9}},
        {{1, 2, 3}, {4, 5}, {1, 2, 3}},  // nothing in common: unchanged
        {{8, 9}, {7, 8, 9}, {8, 9}},     // all in common: nothing inside to drop
        {{}, {7, 8}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dropCatchingFrame(StackTrace{c.raised}, StackTrace{c.catching}).frames,
                  c.expected);
    }
}

TEST(FormatSourceFrames, ShowsSourceLinesOfReadableFilesOnly) {
    const std::string path = ::testing::TempDir() + "stack_trace_source.cpp";
    // The blanks around the second line must be gone from the output, which puts a tab of its own
    // before the function name.
    std::ofstream(path) << "int first;\n  \tvoid second();  \nthird\n";
    const std::string missing = ::testing::TempDir() + "no_such_source.cpp";
    const SourceFrame frames[] = {
        {path, 2, 0x10, "depot::f()"},
        {missing, 3, 0x11, "g"},
        {path, 3, 0x12, "example.org/pkg.T.m\u00b71"},  // file still current after a failed read
        {path, 9, 0xab, ""},                            // outside the file, no function known
        {"", 0, 0x7f00, "h"},
    };
    EXPECT_EQ(formatSourceFrames(frames), path +
                                              ":2 (0x10)\n"
                                              "\tdepot::f(): void second();\n" +
                                              missing + ":3 (0x11)\n" + path +
                                              ":3 (0x12)\n"
                                              "\tT.m.1: third\n" +
                                              path +
                                              ":9 (0xab)\n"
                                              "\t???: ???\n"
                                              "???:0 (0x7f00)\n");
    std::remove(path.c_str());
}

// The cut goes through the last slash, then through the first dot: "example.org/a/b/pkg.(*T).M"
// becomes "pkg.(*T).M" and then "(*T).M". Names with neither, such as the C++ one, stay whole.
TEST(ShortFunctionName, CutsPathAndFirstDotAndReplacesMiddleDots) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"depot::pipeline::RequestContext::advance()",
         "depot::pipeline::RequestContext::advance()"},
        {"example.org/a/b/pkg.(*T).M", "(*T).M"},
        {"pkg.f\u00b7dwrap\u00b71", "f.dwrap.1"},
        {"a/b", "b"},
        {"", ""},
    };
    for (const auto& [full, expected] : cases) {
        EXPECT_EQ(shortFunctionName(full), expected) << full;
    }
}

}  // namespace
}  // namespace depot::support
