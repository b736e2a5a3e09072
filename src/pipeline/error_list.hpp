#pragma once

// The errors a request collects on its way through the handlers, which the access log prints.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace depot::pipeline {

// Kind flags of an ErrorEntry.
inline constexpr std::uint64_t errorTypePrivate = 1U << 0;

// An error recorded for a request. It is itself an error, so an entry can be added again as it is.
struct ErrorEntry : std::exception {
    std::string Err;  // the error's text
    std::uint64_t Type = errorTypePrivate;
    std::optional<std::string> Meta;  // metadata in its default text form, when set

    [[nodiscard]] const char* what() const noexcept override { return Err.c_str(); }
};

// The errors recorded for one request, in order.
class ErrorList {
public:
    // Appends `error`: an ErrorEntry is appended as it is, any other error wrapped in a new private
    // entry without Meta. A null `error` is a failure: throws std::logic_error("err is nil").
    ErrorEntry& add(const std::exception_ptr& error);

    // "Error #01: text\n" for each private entry (numbered from 1, at least two digits), each
    // followed by "     Meta: value\n" when it has Meta; empty text without private entries.
    [[nodiscard]] std::string formatErrors() const;

    [[nodiscard]] const std::vector<ErrorEntry>& entries() const noexcept { return entries_; }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept { entries_.clear(); }

private:
    std::vector<ErrorEntry> entries_;
};

}  // namespace depot::pipeline
