#pragma once

// The errors that the transport reports to handlers, as error codes of their own category.

#include <system_error>

namespace depot::transport {

// Failures that a response write reports to its handler.
enum class TransportErrc {
    bodyNotAllowed = 1,     // the status does not allow a body (1xx, 204, 304)
    contentLengthExceeded,  // the write would pass the declared Content-Length
    connectionFailed,       // an earlier write to the socket failed; the peer is gone
};

[[nodiscard]] const std::error_category& transportCategory() noexcept;
[[nodiscard]] std::error_code make_error_code(TransportErrc e) noexcept;

// Result of a body write: the count of bytes accepted and the failure, if any.
struct WriteResult {
    std::size_t count = 0;
    std::error_code error;
};

}  // namespace depot::transport

template <>
struct std::is_error_code_enum<depot::transport::TransportErrc> : std::true_type {};
