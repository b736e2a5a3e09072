#pragma once

// The state of one request on its way through a handler chain.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/error_list.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/response_state.hpp"

namespace depot::transport {
struct TransportRequest;
class TransportResponse;
}  // namespace depot::transport

namespace depot::pipeline {

class Router;

// The state of one request as it runs through a handler chain. Taken from the Router's pool for
// one dispatch and reset before its next use; handlers must not keep a reference to it.
class RequestContext {
public:
    // Holds room for as many route parameters as the router's longest pattern has.
    explicit RequestContext(const Router& router);

    void reset(transport::TransportRequest& request, transport::TransportResponse& response);
    // Frees what a long request grew beyond the size of an ordinary one (a route parameter holds
    // the whole path), so that an idle context in the pool keeps no more than that.
    void releaseGrownStorage() noexcept;

    // Runs the rest of the chain. The position is shared by every nested advance of the request,
    // so a handler that calls advance acts before and after the handlers behind it.
    void advance();
    // No further handler of any chain runs.
    void halt() noexcept { position_ = haltMark; }
    [[nodiscard]] bool isHalted() const noexcept { return position_ >= haltMark; }
    // Records the status, commits the head with the headers as they stand, and halts.
    void haltWithStatus(int status);
    // Makes `chain` current from its first handler; the running advance loop continues with it
    // once the calling handler has returned. `chain` must outlive the request.
    void restartChain(const HandlerChain& chain) noexcept;

    // The value of the first route parameter named `name`, or empty text.
    [[nodiscard]] std::string_view routeParam(std::string_view name) const noexcept;
    void setRouteParam(std::string_view name, std::string_view value);

    // Appends an error to the request's ErrorList (see ErrorList::add).
    ErrorEntry& addError(const std::exception_ptr& error) { return errors_.add(error); }

    // Sets the response header `name` (canonical form) to this one value; an empty value deletes
    // it.
    void setResponseHeader(std::string_view name, std::string_view value);

    // The client address for the access log: the peer address, or with a trusted peer the address
    // that the forwarding headers name. Empty when the peer address does not parse.
    [[nodiscard]] std::string clientAddress() const;
    // The address part of the connection's peer address; empty when it cannot be split.
    [[nodiscard]] std::string peerAddress() const;

    [[nodiscard]] transport::TransportRequest& request() noexcept { return *request_; }
    [[nodiscard]] const transport::TransportRequest& request() const noexcept { return *request_; }
    [[nodiscard]] ResponseState& response() noexcept { return response_; }
    [[nodiscard]] ErrorList& errors() noexcept { return errors_; }
    [[nodiscard]] const ErrorList& errors() const noexcept { return errors_; }
    [[nodiscard]] const Router& router() const noexcept { return *router_; }

private:
    const Router* router_;
    transport::TransportRequest* request_ = nullptr;
    ResponseState response_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::size_t paramCount_ = 0;
    const HandlerChain* chain_ = nullptr;
    signed char position_ = -1;
    ErrorList errors_;
};

}  // namespace depot::pipeline
