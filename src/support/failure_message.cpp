// The text of a failure of any type, down to the demangled name of a type that carries none.

#include "support/failure_message.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace depot::support {

std::string failureMessage(const std::exception_ptr& failure) {
    if (!failure) {
        return "unknown failure";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (std::string_view text) {
        return std::string(text);
    } catch (const char* text) {
        return text != nullptr ? text : "";
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr) {
            return "unknown failure";
        }
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
        return std::string("unknown failure of type ") +
               (status == 0 && name != nullptr ? name.get() : type->name());
    }
}

}  // namespace depot::support
