#pragma once

// Handlers and handler chains: the steps every request runs through, in order.

#include <functional>
#include <string>
#include <vector>

namespace depot::pipeline {

class RequestContext;

// A step of request handling: a callable over the request's context. A handler reports a failure
// by throwing; the RecoveryHandler catches failures of the handlers after it.
struct Handler {
    std::function<void(RequestContext&)> run;
    // Shown by the route listing for the last handler of a chain.
    std::string displayName;
};

// An ordered list of handlers, built at assembly and never changed afterwards.
using HandlerChain = std::vector<Handler>;

// A chain holds at most maxChainLength handlers; haltMark is the position of a halted chain.
inline constexpr int maxChainLength = 62;
inline constexpr signed char haltMark = 63;

}  // namespace depot::pipeline
