// Collecting a request's errors and formatting the private ones for the access log.

#include "pipeline/error_list.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace depot::pipeline {

// Rethrowing is how the stored exception's type is found. ErrorEntry derives from std::exception,
// so its handler must come first or Type and Meta would be lost. The returned reference points
// into the vector: a later add may reallocate it and leave the reference dangling, as does clear.
ErrorEntry& ErrorList::add(const std::exception_ptr& error) {
    if (!error) {
        throw std::logic_error("err is nil");
    }
    try {
        std::rethrow_exception(error);
    } catch (const ErrorEntry& entry) {
        return entries_.emplace_back(entry);
    } catch (const std::exception& other) {
        ErrorEntry entry;
        entry.Err = other.what();
        return entries_.emplace_back(std::move(entry));
    } catch (...) {
        ErrorEntry entry;
        entry.Err = "unknown error";
        return entries_.emplace_back(std::move(entry));
    }
}

std::string ErrorList::formatErrors() const {
    std::string text;
    int number = 0;
    for (const ErrorEntry& entry : entries_) {
        // Skipped entries use up no number, so the printed ones stay consecutive: private, other,
        // private gives #01 and #02.
        if ((entry.Type & errorTypePrivate) == 0) {
            continue;
        }
        ++number;
        std::array<char, 32> prefix{};
        std::snprintf(prefix.data(), prefix.size(), "Error #%02d: ", number);
        text += prefix.data();
        text += entry.Err;
        text += '\n';
        if (entry.Meta) {
            text += "     Meta: ";
            text += *entry.Meta;
            text += '\n';
        }
    }
    return text;
}

}  // namespace depot::pipeline
