// Answering a request once its head is read: the body decoder and response are set up, Expect is
// met or refused, the asterisk OPTIONS request is answered here, and every other goes to the
// handler, whose failures end only this connection.

#include <boost/context/fiber.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/failure_message.hpp"
#include "support/stack_trace.hpp"
#include "transport/connection.hpp"
#include "transport/connection_workspace.hpp"
#include "transport/field_syntax.hpp"
#include "transport/request_handler.hpp"
#include "transport/server_log.hpp"

namespace depot::transport {
namespace {

// A failure's trace in the log line is cut to this many bytes.
constexpr std::size_t panicTraceLimit = 65536;

// Logs a failure that escaped every handler: "http: panic serving <peer>: <failure>", then the
// trace of where it was raised. When the memory has run out, what cannot be composed is left out,
// down to the line without its trace, whose parts are all at hand.
void logPanic(std::string_view peer, const std::exception_ptr& failure) noexcept {
    std::string what;
    std::string trace;
    try {
        // Where it was raised tells more than where it was caught.
        const std::optional<support::StackTrace> raised = support::takeThrowTrace(failure);
        what = support::failureMessage(failure);
        trace = support::formatStackTrace(raised ? *raised : support::captureStackTrace());
        if (trace.size() > panicTraceLimit) {
            trace.resize(panicTraceLimit);
        }
    } catch (const std::exception&) {
        // Out of memory: the line goes with what could be composed.
    }
    const std::string_view text = what.empty() ? support::failureText(failure) : what;
    logServerLine({"http: panic serving ", peer, ": ", text, "\n", trace});
}

}  // namespace

bool Connection::answerRequest() {
    ConnectionWorkspace& work = *work_;
    work.body.reset(this, work.request.contentLength, work.request.closeRequested);
    work.request.body = &work.body;
    TransportResponse& response = work.response.emplace(work.request, *this);
    if (work.parser.ambiguousFraming()) {
        response.markFramingAmbiguous();
    }
    refused_ = !applyExpectation(response);
    if (refused_) {
        return true;  // finishing sends the refusal
    }
    if (work.request.method == "OPTIONS" && work.request.target == "*") {
        // The body of OPTIONS * is reserved for future use: a little of it is read and dropped
        // while finishing, and anything longer ends the connection.
        response.headers().set("Content-Length", "0");
        asteriskBody_ =
            work.request.contentLength != 0 ? AsteriskBody::discarding : AsteriskBody::none;
        return true;
    }
    return dispatchGuarded(response);
}

bool Connection::applyExpectation(TransportResponse& response) {
    TransportRequest& request = work_->request;
    const std::string_view expect = request.headers.get("Expect");
    if (hasWord(expect, "100-continue")) {
        if (request.atLeast(1, 1) && request.contentLength != 0) {
            work_->body.expectContinue();
        }
        return true;
    }
    if (expect.empty()) {
        return true;
    }
    // Any other expectation is one this server cannot meet; finishing sends the refusal.
    response.headers().set("Connection", "close");
    response.commit(417);
    return false;
}

bool Connection::dispatchGuarded(TransportResponse& response) {
    // The failure is dealt with after the catch block: sending may suspend this fiber, and a
    // fiber suspended inside a catch block would leave the thread's record of caught exceptions
    // to the loop's other fibers in the wrong order.
    std::exception_ptr failure;
    try {
        stream_.hold(Holding::small);
        handler_->dispatch(work_->request, response);
        stream_.hold(Holding::none);
        return true;
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (...) {
        stream_.hold(Holding::none);
        failure = std::current_exception();
    }
    // A failure that escaped every handler: log it, send what is already in the connection's
    // buffer, drop the rest of the response, and close.
    logPanic(peer_, failure);
    (void)stream_.sendPending(true);
    stream_.flushOutput();
    return false;
}

}  // namespace depot::transport
