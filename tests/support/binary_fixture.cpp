#include "support/binary_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "support/private_network.hpp"

namespace depot::testing {

void BinaryFixture::SetUp() {
    if (const std::string problem = claimPort8080(); !problem.empty()) {
        GTEST_FAIL() << problem;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ = std::filesystem::temp_directory_path() /
                 ("depot-binary-" + std::to_string(::getpid()) + "-" + test->test_suite_name() +
                  "-" + test->name());
    std::filesystem::create_directories(directory_ / "web");
    std::ofstream(directory_ / "web" / "index.html") << "<p>hello</p>\n";
}

void BinaryFixture::TearDown() {
    if (!directory_.empty()) {
        std::filesystem::remove_all(directory_);
    }
}

}  // namespace depot::testing
