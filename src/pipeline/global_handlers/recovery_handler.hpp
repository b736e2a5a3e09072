#pragma once

// Failure recovery, the second global handler: a failure of a later handler becomes a report and an
// answer, and the connection lives on.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/handler.hpp"

namespace depot::transport {
struct TransportRequest;
}

namespace depot::pipeline {

class RequestContext;

// The answer to an ordinary failure, given the request's context and the failure.
using FailureAnswer = std::function<void(RequestContext&, const std::exception_ptr&)>;

// The default failure answer: haltWithStatus(500). Before the head is committed the client gets
// 500 with an empty body and the headers set so far; afterwards the status stays as it was.
void answerInternalServerError(RequestContext& context, const std::exception_ptr& failure);

// The process's one writer of failure reports. Every report goes out whole in one console write,
// which the console's lock serialises, so reports of concurrent failures never interleave with
// each other or with any other console text. A report that cannot be written
// is dropped without notice (a pipe whose reader has gone still ends the process, as for every
// console write).
class FailureReportWriter {
public:
    // `fd` receives the reports (2, standard error, in the server); it is not owned.
    explicit FailureReportWriter(int fd) noexcept : fd_(fd) {}

    // Writes two line feeds, the red colour sequence ESC "[31m", the local date and time of this
    // call ("2024/09/21 14:03:07 "), then `text`, with a line feed added when `text` has none at
    // its end.
    void write(std::string_view text);

private:
    int fd_;
};

// The failure guard, the second global handler. It runs the rest of the chain under a guard and
// turns any failure thrown there into a report and an answer, so that the request still ends
// normally and the connection can carry further requests.
//
// A failure counts as a broken connection when it is an std::system_error (or a type derived from
// it) whose code is one of
//   - transport::TransportErrc::connectionFailed (a response write after the socket failed),
//   - EPIPE or ECONNRESET, in the system or generic category (std::errc::broken_pipe,
//     std::errc::connection_reset),
// that is, exactly the failures whose text names a broken pipe or a connection reset by the peer.
// A broken connection gets the short broken-connection report (message and request dump) in every
// run mode, is added to the request's errors, and halts the chain without a status. Every other
// failure is ordinary: a report with the stack trace of the throw (with the request dump in debug
// mode), then the failure answer.
class RecoveryHandler {
public:
    // Reports go to `reportFd` (not owned); a negative `reportFd` writes no report and changes
    // nothing else. Copies share one report writer.
    RecoveryHandler(int reportFd, FailureAnswer answer);

    // The step: runs the rest of the chain with advance. Returns normally after a failure too;
    // only the unwinding of a cancelled thread or a destroyed fiber passes through.
    void operator()(RequestContext& context) const;

private:
    void recover(RequestContext& context, const std::exception_ptr& failure) const;

    // Shared by the copies that the handler chains hold; null without a report descriptor.
    std::shared_ptr<FailureReportWriter> writer_;
    FailureAnswer answer_;
};

// The failure guard with its default configuration: reports on standard error, answers 500.
[[nodiscard]] Handler makeRecoveryHandler();
// The failure guard writing its reports to `reportFd` (negative: none) and answering with `answer`.
[[nodiscard]] Handler makeRecoveryHandler(int reportFd,
                                          FailureAnswer answer = answerInternalServerError);

// True when `failure` says only that the client's connection is broken (see RecoveryHandler).
[[nodiscard]] bool isBrokenConnection(const std::exception_ptr& failure) noexcept;

// The request as a failure report shows it: the request line, Host, Transfer-Encoding and every
// other header field (sorted by name, values in order of arrival), CR LF after each line and an
// empty line at the end, never the body. The values of Authorization, Proxy-Authorization and
// Cookie are replaced by "*". Never fails.
[[nodiscard]] std::string dumpRequest(const transport::TransportRequest& request);

}  // namespace depot::pipeline
