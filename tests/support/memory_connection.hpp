#pragma once

// A connection held in memory, for the tests (and fuzz targets) of what runs over one without a
// socket. Header-only, so that a fuzz target can use it without the test library.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/connection_io.hpp"
#include "transport/header_map.hpp"

namespace depot::testing {

// Output is kept in a string; input comes from a string in pieces, each read returning bytes of
// one piece only, as a socket read returns what has arrived so far. After the last input byte the
// peer has closed. No write fails.
class MemoryConnection final : public transport::ConnectionIo {
public:
    // No input: every read finds the peer closed.
    MemoryConnection() = default;
    // `input` must outlive the connection; `cuts` are the ascending positions where a piece ends.
    MemoryConnection(std::string_view input, std::vector<std::size_t> cuts)
        : input_(input), cuts_(std::move(cuts)) {}

    void bufferOutput(std::string_view bytes) override { output_ += bytes; }
    void flushOutput() override {}
    void flushOutputWith(std::string_view bytes) override { output_ += bytes; }
    // The file's bytes count as sent whole; they are not read.
    std::int64_t sendFile(int /*fd*/, std::int64_t /*offset*/, std::int64_t count) override {
        return count;
    }
    [[nodiscard]] bool writeFailed() const noexcept override { return false; }
    [[nodiscard]] std::string& headScratch() noexcept override { return headScratch_; }
    [[nodiscard]] transport::HeaderMap& responseHeaderStorage() noexcept override {
        return responseHeaders_;
    }
    [[nodiscard]] char* bodyBufferStorage() override { return bodyBuffer_.data(); }
    ssize_t readInput(std::span<char> into) override {
        const auto cut = std::upper_bound(cuts_.begin(), cuts_.end(), position_);
        const std::size_t end = cut == cuts_.end() ? input_.size() : std::min(*cut, input_.size());
        const std::size_t n = std::min(into.size(), end - position_);
        std::copy_n(input_.data() + position_, n, into.data());
        position_ += n;
        return static_cast<ssize_t>(n);
    }

    // For readArrivedInput, input from `end` on has not arrived yet: it reports wouldBlock there.
    // readInput, which would wait for it, reads on.
    void arriveUpTo(std::size_t end) noexcept { arrived_ = end; }
    ssize_t readArrivedInput(std::span<char> into) override {
        if (position_ < input_.size() && position_ >= arrived_) {
            return wouldBlock;
        }
        const std::size_t allowed = arrived_ > position_ ? arrived_ - position_ : into.size();
        return readInput(into.first(std::min(into.size(), allowed)));
    }

    // The count of input bytes read so far.
    [[nodiscard]] std::size_t position() const noexcept { return position_; }
    // Everything buffered for output so far.
    [[nodiscard]] const std::string& output() const noexcept { return output_; }

private:
    std::string_view input_;
    std::vector<std::size_t> cuts_;
    std::size_t position_ = 0;
    std::size_t arrived_ = std::string_view::npos;
    std::string output_;
    std::string headScratch_;
    transport::HeaderMap responseHeaders_;
    std::array<char, bodyBufferSize> bodyBuffer_{};
};

}  // namespace depot::testing
