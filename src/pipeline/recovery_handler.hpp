#pragma once

#include "pipeline/handler.hpp"

namespace depot::pipeline {

// The failure guard with its default configuration: reports on standard error, answers 500.
[[nodiscard]] Handler makeRecoveryHandler();

}  // namespace depot::pipeline
