// The transport's error category and the messages of its codes.

#include "transport/transport_error.hpp"

#include <string>

namespace depot::transport {
namespace {

class TransportCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "http"; }
    [[nodiscard]] std::string message(int condition) const override {
        switch (static_cast<TransportErrc>(condition)) {
            case TransportErrc::bodyNotAllowed:
                return "http: request method or response status code does not allow body";
            case TransportErrc::contentLengthExceeded:
                return "http: wrote more than the declared Content-Length";
            case TransportErrc::connectionFailed:
                return "write: broken pipe";
        }
        // Reached for a value outside the enumeration, since an error_code can carry any int with
        // this category.
        return "http: unknown error";
    }
};

}  // namespace

const std::error_category& transportCategory() noexcept {
    // Categories compare by address, so every code must refer to this one instance.
    static const TransportCategory category;
    return category;
}

// Argument-dependent lookup finds this when a TransportErrc converts to std::error_code, as in
// TransportResponse::write's results. Zero would test as success, so the enumerators start at 1.
std::error_code make_error_code(TransportErrc e) noexcept {
    return {static_cast<int>(e), transportCategory()};
}

}  // namespace depot::transport
