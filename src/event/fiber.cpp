// The fiber record's life: its race context, and the parked owner it holds until it starts.

#include "event/fiber.hpp"

#include "event/reactor.hpp"

namespace depot::event {

Fiber::Fiber() noexcept : raceContext(createRaceContext()) {}

Fiber::~Fiber() {
    if (!started) {
        delete parked;
    }
    destroyRaceContext(raceContext);
}

}  // namespace depot::event
