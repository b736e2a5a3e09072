// The depot program: fixes the run mode, assembles the router and serves until the listener fails.

#include <cstdlib>

#include "app/server_assembly.hpp"
#include "app/settings.hpp"
#include "support/console.hpp"
#include "support/descriptor_limit.hpp"
#include "support/run_mode.hpp"

int main() {
    depot::support::openClosedStandardDescriptors();
    depot::support::raiseDescriptorLimit();
    depot::support::establishRunMode();
    depot::support::ignoreBrokenPipeSignal();
    auto router = depot::app::assembleRouter(depot::app::StaticRoot);
    // start returns only when the listener fails; that is a failure of the process, not a stop.
    const std::error_code error = router->start(depot::app::ListenAddress);
    return error ? EXIT_FAILURE : EXIT_SUCCESS;
}
