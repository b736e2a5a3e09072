#pragma once

#include "pipeline/handler.hpp"

namespace depot::pipeline {

struct CorsPolicy {
    bool AllowAllOrigins = false;
};

// Builds the cross-origin handler from `policy`; a policy that fails validation is a fatal start-up
// failure.
[[nodiscard]] Handler makeCorsHandler(const CorsPolicy& policy);

}  // namespace depot::pipeline
