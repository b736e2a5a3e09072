#pragma once

#include "pipeline/handler.hpp"

namespace depot::pipeline {

// The access logger with its default configuration: one line per request on standard output.
[[nodiscard]] Handler makeAccessLogger();

}  // namespace depot::pipeline
