// The depot program: fixes the run mode, assembles the router and serves until the listener fails.

#include <cstdlib>

#include "app/server_assembly.hpp"
#include "app/settings.hpp"
#include "event/engine.hpp"
#include "support/console.hpp"
#include "support/descriptor_limit.hpp"
#include "support/fatal.hpp"
#include "support/run_mode.hpp"

int main() {
    depot::support::openClosedStandardDescriptors();
    depot::support::raiseDescriptorLimit();
    depot::support::establishRunMode();
    // The engine is chosen before anything is served, so that a refused one stops the start.
    const depot::event::EngineChoice engine = depot::event::chooseEngine(std::getenv("DEPOT_ENGINE"));
    if (!engine.engine) {
        depot::support::panicAtStartup(engine.refusal);
    }
    depot::event::useEngine(*engine.engine);
    depot::support::ignoreBrokenPipeSignal();
    auto router = depot::app::assembleRouter(depot::app::StaticRoot);
    // start returns only when the listener fails; that is a failure of the process, not a stop.
    const std::error_code error = router->start(depot::app::ListenAddress);
    return error ? EXIT_FAILURE : EXIT_SUCCESS;
}
