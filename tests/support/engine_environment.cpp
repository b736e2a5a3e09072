// Linked into the test programs that run on either event engine, as DEPOT_ENGINE says: where the
// tests are to run on io_uring and this system refuses it, the program skips every test, as there
// is nothing to test there; the epoll run of the same tests still runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "event/ring.hpp"

namespace depot::testing {
namespace {

// The exit status that ctest counts as a skip (SKIP_RETURN_CODE in tests/CMakeLists.txt). gtest
// itself would report tests skipped from an environment as passed.
constexpr int skipStatus = 77;

class EngineEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        const char* setting = std::getenv("DEPOT_ENGINE");
        if (setting == nullptr || std::string_view(setting) != "io_uring") {
            return;
        }
        if (const std::string& refusal = event::Ring::refusal(); !refusal.empty()) {
            std::printf("Skipped: DEPOT_ENGINE=io_uring, but this system refuses io_uring (%s)\n",
                        refusal.c_str());
            std::fflush(stdout);
            std::_Exit(skipStatus);
        }
    }
};

// gtest owns the environment from here on.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
}  // namespace depot::testing
