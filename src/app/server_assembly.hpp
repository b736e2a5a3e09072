#pragma once

// Assembly of the server: the router with its global handlers and the static mount, as the program
// runs it.

#include <memory>
#include <string_view>

#include "pipeline/global_handlers/cors_policy.hpp"
#include "pipeline/router.hpp"

namespace depot::app {

// Builds the Router with the program's fixed settings: the access logger and failure recovery as
// global handlers 1 and 2, the CORS handler as 3, and `staticRoot` mounted under the static prefix
// for "GET" and "HEAD". Fatal start-up failures end the process (panic, exit status 2).
[[nodiscard]] std::unique_ptr<pipeline::Router> assembleRouter(std::string_view staticRoot);

// The program's cross-origin policy: every origin, with credentials, five methods, three request
// headers, "Content-Length" exposed and a maximum age of 3600 ns (announced as "0" seconds).
[[nodiscard]] pipeline::CorsPolicy fixedCorsPolicy();

}  // namespace depot::app
