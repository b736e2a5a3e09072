// Lookup by canonical name, setting and removing fields, and giving back storage that a long head
// grew.

#include "transport/header_map.hpp"

#include <algorithm>

#include "transport/field_syntax.hpp"

namespace depot::transport {

void releaseAbove(std::string& text, std::size_t limit) noexcept {
    if (heapBytes(text) > limit) {
        std::string().swap(text);
    }
}

std::string_view HeaderMap::firstValue(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
        if (headerNameMatches(fields_[i].name, name)) {
            return fields_[i].value;
        }
    }
    return {};
}

std::size_t HeaderMap::countValues(std::string_view name) const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        n += headerNameMatches(fields_[i].name, name) ? 1 : 0;
    }
    return n;
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
    std::vector<std::string_view> result;
    if (!mayHold(name)) {
        return result;
    }
    for (std::size_t i = 0; i < size_; ++i) {
        if (headerNameMatches(fields_[i].name, name)) {
            result.push_back(fields_[i].value);
        }
    }
    return result;
}

bool HeaderMap::add(std::string_view name, std::string_view value) {
    if (size_ == fields_.size()) {
        fields_.emplace_back();
    }
    HeaderField& field = fields_[size_++];
    namesPresent_ |= summaryBit(name);
    // The same fields come mostly in the same order, request after request and response after
    // response, and an entry that holds exactly the name it is given holds it in its final form
    // already: the canonical form of a token, or a non-token as received, which nameIsToken tells.
    if (field.name != name) {
        field.nameIsToken = assignCanonicalHeaderName(field.name, name);
    }
    field.value.assign(value);
    return field.nameIsToken;
}

void HeaderMap::removeValues(std::string_view name) noexcept {
    // Removed entries move behind size_ so that their strings keep their storage.
    std::size_t kept = 0;
    namesPresent_ = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        if (!headerNameMatches(fields_[i].name, name)) {
            if (kept != i) {
                swap(fields_[kept], fields_[i]);
            }
            namesPresent_ |= summaryBit(fields_[kept].name);
            ++kept;
        }
    }
    size_ = kept;
}

std::size_t HeaderMap::storageBytes() const noexcept {
    std::size_t bytes = fields_.capacity() * sizeof(HeaderField);
    for (const HeaderField& field : fields_) {
        bytes += heapBytes(field.name) + heapBytes(field.value);
    }
    return bytes;
}

void HeaderMap::release() noexcept {
    clear();
    std::vector<HeaderField>().swap(fields_);
}

void HeaderMap::releaseAbove(std::size_t limit) noexcept {
    if (storageBytes() > limit) {
        release();
    }
}

}  // namespace depot::transport
