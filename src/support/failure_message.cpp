// The text of a failure of any type, down to the demangled name of a type that carries none.

#include "support/failure_message.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

namespace depot::support {
namespace {

constexpr std::string_view unknownFailure = "unknown failure";

// The text inside `failure`, when it is of a type that carries one; it lives as long as the
// failure.
std::optional<std::string_view> carriedText(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (std::string_view text) {
        return text;
    } catch (const char* text) {
        return text != nullptr ? text : "";
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::string failureMessage(const std::exception_ptr& failure) {
    if (!failure) {
        return std::string(unknownFailure);
    }
    if (const std::optional<std::string_view> text = carriedText(failure)) {
        return std::string(*text);
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr) {
            return std::string(unknownFailure);
        }
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
        return std::string("unknown failure of type ") +
               (status == 0 && name != nullptr ? name.get() : type->name());
    }
}

std::string_view failureText(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return unknownFailure;
    }
    return carriedText(failure).value_or(unknownFailure);
}

}  // namespace depot::support
