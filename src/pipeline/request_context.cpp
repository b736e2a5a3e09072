// The advance loop over the handler chain, route parameters and the client address.

#include "pipeline/request_context.hpp"

#include "pipeline/client_address.hpp"
#include "pipeline/router.hpp"
#include "transport/field_syntax.hpp"
#include "transport/header_map.hpp"
#include "transport/transport_request.hpp"
#include "transport/transport_response.hpp"

namespace depot::pipeline {
namespace {

// Bytes a route parameter keeps from one request to the next: room for any ordinary path.
constexpr std::size_t keptParamStorage = 16384;

}  // namespace

RequestContext::RequestContext(const Router& router) : router_(&router) {
    // Sized once, so that setting a parameter never allocates the slot on a request's path.
    params_.reserve(router.maxParams());
}

void RequestContext::reset(transport::TransportRequest& request,
                           transport::TransportResponse& response) {
    request_ = &request;
    response_.reset(response);
    paramCount_ = 0;
    chain_ = nullptr;
    position_ = -1;
    errors_.clear();
}

void RequestContext::releaseGrownStorage() noexcept {
    for (auto& [name, value] : params_) {
        transport::releaseAbove(value, keptParamStorage);
    }
}

void RequestContext::advance() {
    ++position_;
    // The position is shared by nested loops: a halted or restarted chain ends every loop around
    // the handler that changed it.
    while (chain_ != nullptr && position_ < static_cast<signed char>(chain_->size())) {
        const Handler& handler = (*chain_)[static_cast<std::size_t>(position_)];
        if (handler.run) {
            handler.run(*this);
        }
        ++position_;
    }
}

void RequestContext::haltWithStatus(int status) {
    response_.setStatus(status);
    response_.commitHeader();
    halt();
}

void RequestContext::restartChain(const HandlerChain& chain) noexcept {
    chain_ = &chain;
    position_ = -1;
}

std::string_view RequestContext::routeParam(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < paramCount_; ++i) {
        if (params_[i].first == name) {
            return params_[i].second;
        }
    }
    return {};
}

void RequestContext::setRouteParam(std::string_view name, std::string_view value) {
    if (paramCount_ == params_.size()) {
        params_.emplace_back();
    }
    params_[paramCount_].first.assign(name);
    params_[paramCount_].second.assign(value);
    ++paramCount_;
}

void RequestContext::setResponseHeader(std::string_view name, std::string_view value) {
    if (value.empty()) {
        response_.headerMap().remove(name);
        return;
    }
    response_.headerMap().set(name, value);
}

std::string RequestContext::peerAddress() const {
    return peerHost(request_->remoteAddress);
}

std::string RequestContext::clientAddress() const {
    const Router& router = *router_;
    const ForwardingRules rules{router.ForwardedByClientIP, router.RemoteIPHeaders,
                                router.trustedProxies};
    return pipeline::clientAddress(peerAddress(), request_->headers, rules);
}

}  // namespace depot::pipeline
