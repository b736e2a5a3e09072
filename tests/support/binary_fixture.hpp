#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace depot::testing {

// A test that runs the real depot binary, which serves ./web on port 8080. Before the test body
// the port is made the test's own (claimPort8080: a network namespace of the test's own where it
// can be made); where it cannot, the test fails at once with a message that names port 8080.
// `directory_` is a fresh folder, removed afterwards, whose web/index.html holds
// "<p>hello</p>\n": start the binary there.
class BinaryFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path directory_;
};

}  // namespace depot::testing
