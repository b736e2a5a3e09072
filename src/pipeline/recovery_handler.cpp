#include "pipeline/recovery_handler.hpp"

#include "pipeline/request_context.hpp"

namespace depot::pipeline {

// Stand-in until failure reports exist: a failure after it answers 500 when nothing was sent yet.
Handler makeRecoveryHandler() {
    return Handler{[](RequestContext& context) {
                       try {
                           context.advance();
                       } catch (...) {
                           context.haltWithStatus(500);
                       }
                   },
                   "depot::pipeline::RecoveryHandler"};
}

}  // namespace depot::pipeline
