#pragma once

// The handlers' view of the response, through which every byte of an answer passes.

#include <cstdint>
#include <memory>
#include <string_view>

#include "transport/body_source.hpp"
#include "transport/header_map.hpp"
#include "transport/send_completion.hpp"
#include "transport/transport_error.hpp"

namespace depot::transport {
class TransportResponse;
}

namespace depot::pipeline {

// The request's response as the handlers see it: a recorded status (200 at the start) and the
// head, committed once. Every writer of a response goes through it.
class ResponseState {
public:
    void reset(transport::TransportResponse& response) noexcept;

    // Records `status` unless it is 0 or below or equal to the recorded one. After the commit the
    // status stays and, in debug mode, a warning names both codes.
    void setStatus(int status);
    // Commits the head with the recorded status, once.
    void commitHeader();
    // Commits, then hands the bytes to the transport; adds the accepted count to the body size.
    transport::WriteResult writeBody(std::string_view bytes);
    // Commits, then sends `count` bytes of the open file `fd` from `offset`, as writeBody would.
    transport::WriteResult writeFileRange(int fd, std::int64_t offset, std::int64_t count);
    // Commits, then hands the rest of the body, `length` bytes, to the transport as a source of
    // pieces (TransportResponse::writeSource); nothing is written after it.
    transport::WriteResult writeBodySource(std::unique_ptr<transport::BodySource> source,
                                           std::int64_t length);
    // Sends the head and the buffered body bytes now.
    void flush();
    // True while body bytes written so far wait to be handed to the socket, which happens after
    // the handlers have returned.
    [[nodiscard]] bool stillSending() const noexcept;
    // Runs `completion` once every body byte written so far has been handed to the socket, or the
    // connection has failed: at once when nothing waits.
    void whenSent(std::unique_ptr<transport::SendCompletion> completion) noexcept;

    [[nodiscard]] int status() const noexcept { return status_; }
    // -1 before the commit, afterwards the body bytes the transport has accepted.
    [[nodiscard]] std::int64_t bodySize() const noexcept { return size_; }
    [[nodiscard]] bool isWritten() const noexcept { return size_ != -1; }
    [[nodiscard]] transport::HeaderMap& headerMap();

private:
    transport::TransportResponse* response_ = nullptr;
    std::int64_t size_ = -1;
    int status_ = 200;
};

}  // namespace depot::pipeline
