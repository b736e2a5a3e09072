#pragma once

// The header fields of a request or a response, in order of arrival, with storage reused from
// request to request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depot::transport {

// The capacity of a string whose text fits in the string object itself.
inline const std::size_t inlineStringCapacity = std::string().capacity();

// Heap bytes that `text` holds: its allocation, or nothing while it fits in the string object.
// Inline: the storage accounting after each request asks it of every string of the request.
[[nodiscard]] inline std::size_t heapBytes(const std::string& text) noexcept {
    return text.capacity() > inlineStringCapacity ? text.capacity() + 1 : 0;
}

// Frees the storage of `text` when it holds more than `limit` heap bytes (the text is emptied).
void releaseAbove(std::string& text, std::size_t limit) noexcept;

struct HeaderField {
    std::string name;
    std::string value;
    // True when `name` is a token, and so in canonical form; false for a name kept as received.
    bool nameIsToken = false;

    // Member by member, which is cheaper than the three moves of the generic swap.
    friend void swap(HeaderField& a, HeaderField& b) noexcept {
        a.name.swap(b.name);
        a.value.swap(b.value);
        std::swap(a.nameIsToken, b.nameIsToken);
    }
};

// A header map: field names (canonical form, or as received when they are not tokens) with their
// values in order of arrival, one entry per value. The storage of cleared entries is kept, so that
// a map reused for request after request stops allocating. Most lookups are for fields that are not
// there (preconditions, ranges, framing), and a summary of the names present answers those without
// reading the entries.
class HeaderMap {
public:
    // The first value of the field, or empty text. get, has and count are inline, like the test of
    // the summary they start with, so that a field that is not there, asked for by a name known at
    // compile time, costs the test of one bit.
    [[nodiscard]] std::string_view get(std::string_view name) const noexcept {
        return mayHold(name) ? firstValue(name) : std::string_view();
    }
    [[nodiscard]] bool has(std::string_view name) const noexcept { return count(name) > 0; }
    [[nodiscard]] std::size_t count(std::string_view name) const noexcept {
        return mayHold(name) ? countValues(name) : 0;
    }
    // Every value of the field, in order.
    [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;

    // Adds a value under the canonical form of `name`, or under `name` as given when it is not a
    // token. Returns whether it is a token.
    bool add(std::string_view name, std::string_view value);
    // Replaces every value of the field with `value`.
    void set(std::string_view name, std::string_view value) {
        remove(name);
        add(name, value);
    }
    // Removes the field with all its values. Inline like get, since most fields that responses set
    // are not there yet.
    void remove(std::string_view name) noexcept {
        if (mayHold(name)) {
            removeValues(name);
        }
    }
    void clear() noexcept {
        size_ = 0;
        namesPresent_ = 0;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const HeaderField> fields() const noexcept {
        return {fields_.data(), size_};
    }

    // Heap bytes that the map holds, the storage kept for cleared entries included.
    [[nodiscard]] std::size_t storageBytes() const noexcept;
    // Clears the map and frees all its storage.
    void release() noexcept;
    // Releases the map (see release) when it holds more than `limit` bytes; a map within the limit
    // is left as it is, so that ordinary use keeps reusing its storage.
    void releaseAbove(std::size_t limit) noexcept;

private:
    // The bit of `name` in namesPresent_: the same for every spelling of a name that
    // headerNameMatches takes for it, since it depends only on the length and on the first and
    // the last byte without regard to ASCII case.
    [[nodiscard]] static constexpr std::uint64_t summaryBit(std::string_view name) noexcept {
        if (name.empty()) {
            return 1;
        }
        // Setting bit 5 folds the ASCII letters to lower case, and any two bytes that
        // headerNameMatches equates to the same value.
        const unsigned first = static_cast<unsigned char>(name.front()) | 0x20U;
        const unsigned last = static_cast<unsigned char>(name.back()) | 0x20U;
        return std::uint64_t{1} << ((name.size() + (first ^ (last << 2U))) % 64);
    }
    [[nodiscard]] bool mayHold(std::string_view name) const noexcept {
        return (namesPresent_ & summaryBit(name)) != 0;
    }
    [[nodiscard]] std::string_view firstValue(std::string_view name) const noexcept;
    [[nodiscard]] std::size_t countValues(std::string_view name) const noexcept;
    void removeValues(std::string_view name) noexcept;

    std::vector<HeaderField> fields_;
    std::size_t size_ = 0;
    // The summaryBit of every name in the map: a clear bit means no such field, a set one only
    // that there may be one.
    std::uint64_t namesPresent_ = 0;
};

}  // namespace depot::transport
