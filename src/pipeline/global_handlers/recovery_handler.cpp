// The guard around the rest of the chain, the broken-connection test, and the failure report with
// its request dump.

#include "pipeline/global_handlers/recovery_handler.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <boost/context/detail/exception.hpp>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include "pipeline/request_context.hpp"
#include "support/console.hpp"
#include "support/console_colours.hpp"
#include "support/failure_message.hpp"
#include "support/log_time.hpp"
#include "support/run_mode.hpp"
#include "support/stack_trace.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_request.hpp"

namespace depot::pipeline {
namespace {

// `target` with the userinfo of an absolute-form target ("http://user:secret@host/") replaced
// by "*": like the credential fields, a password in the URL never reaches the console.
std::string maskUserinfo(std::string_view target) {
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos || target.starts_with('/')) {
        return std::string(target);
    }
    const std::size_t authority = schemeEnd + 3;
    const std::size_t authorityEnd =
        std::min(target.find_first_of("/?#", authority), target.size());
    const std::size_t at = target.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authority) {
        return std::string(target);
    }
    std::string masked(target.substr(0, authority));
    masked += '*';
    masked += target.substr(at);
    return masked;
}

// The request target as received (its userinfo masked), or, for a request that carries none, the
// path and query.
std::string requestTarget(const transport::TransportRequest& request) {
    if (!request.target.empty()) {
        return maskUserinfo(request.target);
    }
    const std::string& path = request.rawPath.empty() ? request.path : request.rawPath;
    std::string target = path.empty() ? std::string(1, '/') : path;
    if (!request.rawQuery.empty()) {
        target += '?';
        target += request.rawQuery;
    }
    return target;
}

// Each dump line whose name is a credential field keeps only the name: "Cookie: *".
std::string maskCredentials(std::string_view dump) {
    constexpr std::array<std::string_view, 3> credentialFields = {"Authorization",
                                                                  "Proxy-Authorization", "Cookie"};
    std::string masked;
    masked.reserve(dump.size());
    for (;;) {
        const std::size_t end = dump.find("\r\n");
        const std::string_view line = dump.substr(0, end);
        const std::string_view name = line.substr(0, line.find(':'));
        if (std::find(credentialFields.begin(), credentialFields.end(), name) !=
            credentialFields.end()) {
            masked += name;
            masked += ": *";
        } else {
            masked += line;
        }
        if (end == std::string_view::npos) {
            return masked;
        }
        masked += "\r\n";
        dump.remove_prefix(end + 2);
    }
}

// The trace of the throw without the frames of the recovery step. `catching` was captured by
// recover(), so its first frame is recover's and its second the step's own.
support::StackTrace failureTrace(const std::exception_ptr& failure,
                                 const support::StackTrace& catching) {
    if (std::optional<support::StackTrace> raised = support::takeThrowTrace(failure)) {
        return support::dropCatchingFrame(std::move(*raised), catching);
    }
    // Raised without a throw expression on this thread: the nearest place known is the caller of
    // the step, which the failure passed on its way out.
    support::StackTrace outer = catching;
    outer.frames.erase(outer.frames.begin(),
                       outer.frames.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min<std::size_t>(2, outer.frames.size())));
    return outer;
}

// The text of one report, in the broken-connection form, or else in the debug or the short form
// as the run mode asks.
std::string composeReport(const RequestContext& context,
                          const std::exception_ptr& failure,
                          bool brokenConnection,
                          const support::StackTrace& catching) {
    const std::string message = support::failureMessage(failure);
    if (brokenConnection) {
        std::string report = message;
        report += '\n';
        report += dumpRequest(context.request());
        report += support::colourReset;
        return report;
    }
    const std::string trace = support::formatStackTrace(failureTrace(failure, catching));

    std::string report = "[Recovery] ";
    report += support::logTimeStamp(std::time(nullptr));
    report += " panic recovered:\n";
    if (support::isDebugMode()) {
        report += dumpRequest(context.request());
        report += '\n';
    }
    report += message;
    report += '\n';
    report += trace;
    report += support::colourReset;
    return report;
}

}  // namespace

void answerInternalServerError(RequestContext& context, const std::exception_ptr& /*failure*/) {
    context.haltWithStatus(500);
}

void FailureReportWriter::write(std::string_view text) {
    std::string report = "\n\n";
    report += support::colourRed;
    report += support::logDateTime(std::time(nullptr));
    report += ' ';
    report += text;
    if (report.back() != '\n') {
        report += '\n';
    }
    support::writeConsole(fd_, report);
}

RecoveryHandler::RecoveryHandler(int reportFd, FailureAnswer answer)
    : writer_(reportFd >= 0 ? std::make_shared<FailureReportWriter>(reportFd) : nullptr),
      answer_(std::move(answer)) {}

void RecoveryHandler::operator()(RequestContext& context) const {
    // The failure is handled after the catch block has ended: the answer may write to the socket
    // and so suspend this fiber, and a suspension inside a catch block would leave the thread's
    // record of caught exceptions to other fibers in the wrong order.
    std::exception_ptr failure;
    try {
        context.advance();
    } catch (const abi::__forced_unwind&) {
        throw;  // thread cancellation must reach the end of its thread
    } catch (const boost::context::detail::forced_unwind&) {
        throw;  // a connection's fiber is being unwound as it is destroyed
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) [[unlikely]] {
        recover(context, failure);
    }
}

[[gnu::noinline, gnu::cold]] void RecoveryHandler::recover(
    RequestContext& context, const std::exception_ptr& failure) const {
    const bool brokenConnection = isBrokenConnection(failure);
    if (writer_ != nullptr) {
        try {
            // Captured here, so that it starts at this function and then the step's frame.
            const support::StackTrace catching =
                brokenConnection ? support::StackTrace{} : support::captureStackTrace();
            writer_->write(composeReport(context, failure, brokenConnection, catching));
        } catch (const std::exception&) {
            // A report that cannot be made (out of memory) is dropped, like one that cannot be
            // written; the client is answered all the same.
        }
    }
    if (brokenConnection) {
        context.addError(failure);
        context.halt();
        return;
    }
    answer_(context, failure);
}

Handler makeRecoveryHandler() {
    return makeRecoveryHandler(2, answerInternalServerError);
}

Handler makeRecoveryHandler(int reportFd, FailureAnswer answer) {
    // The chain calls the RecoveryHandler itself, without a wrapper, so that its operator() is the
    // one frame of the step that a trace must leave out.
    return Handler{RecoveryHandler(reportFd, std::move(answer)),
                   "depot::pipeline::RecoveryHandler"};
}

bool isBrokenConnection(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        const std::error_code& code = error.code();
        return code == transport::TransportErrc::connectionFailed ||
               code == std::errc::broken_pipe || code == std::errc::connection_reset;
    } catch (...) {
        return false;
    }
}

std::string dumpRequest(const transport::TransportRequest& request) {
    std::string dump = request.method.empty() ? "GET" : request.method;
    dump += ' ';
    dump += requestTarget(request);
    std::array<char, 32> version{};
    std::snprintf(version.data(), version.size(), " HTTP/%d.%d\r\n", request.versionMajor,
                  request.versionMinor);
    dump += version.data();

    const std::string_view target = request.target;
    const std::string& host = request.host.empty() ? request.urlAuthority : request.host;
    if (!target.starts_with("http://") && !target.starts_with("https://") && !host.empty()) {
        dump += "Host: ";
        dump += host;
        dump += "\r\n";
    }
    // The transport takes the Transfer-Encoding field off a request whose body it decodes. The only
    // coding it decodes is chunked (RFC 9112 6.1), and on HTTP/1.x a request body of unknown length
    // can only be chunked (RFC 9112 6.3); the HTTP/2 preface has no body coding at all.
    if (request.contentLength < 0 && request.versionMajor == 1) {
        dump += "Transfer-Encoding: chunked\r\n";
    }

    std::vector<const transport::HeaderField*> fields;
    fields.reserve(request.headers.size());
    for (const transport::HeaderField& field : request.headers.fields()) {
        if (field.name != "Host" && field.name != "Transfer-Encoding" && field.name != "Trailer") {
            fields.push_back(&field);
        }
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const transport::HeaderField* a, const transport::HeaderField* b) {
                         return a->name < b->name;
                     });
    for (const transport::HeaderField* field : fields) {
        dump += field->name;
        dump += ": ";
        dump += field->value;
        dump += "\r\n";
    }
    dump += "\r\n";
    return maskCredentials(dump);
}

}  // namespace depot::pipeline
