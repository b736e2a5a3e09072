// Recording the status and committing the head once, with the debug warning for a status set too
// late.

#include "pipeline/response_state.hpp"

#include <string>
#include <utility>

#include "support/diagnostics.hpp"
#include "transport/transport_response.hpp"

namespace depot::pipeline {

void ResponseState::reset(transport::TransportResponse& response) noexcept {
    response_ = &response;
    // -1 marks the head as not committed, so a reused object can commit again.
    size_ = -1;
    status_ = 200;
}

void ResponseState::setStatus(int status) {
    // Checked before the commit test, so repeating the recorded status late stays silent: after a
    // committed 200, another 200 passes quietly while a 404 warns.
    if (status <= 0 || status == status_) {
        return;
    }
    if (isWritten()) {
        support::printDiagnostic(
            "[WARNING] Headers were already written. Wanted to override status code " +
            std::to_string(status_) + " with " + std::to_string(status));
        return;
    }
    status_ = status;
}

void ResponseState::commitHeader() {
    if (isWritten()) {
        return;
    }
    // Set before the transport is called: should commit throw, isWritten is already true and no
    // later call commits a second time.
    size_ = 0;
    response_->commit(status_);
}

transport::WriteResult ResponseState::writeBody(std::string_view bytes) {
    // Must come first, as it lifts size_ from -1 to 0; otherwise 10 accepted bytes would count as
    // 9. Even an empty write commits the head.
    commitHeader();
    const transport::WriteResult result = response_->write(bytes);
    // Counts what the transport accepted, not bytes.size(), and does so even when the result
    // carries an error.
    size_ += static_cast<std::int64_t>(result.count);
    return result;
}

transport::WriteResult ResponseState::writeFileRange(int fd,
                                                     std::int64_t offset,
                                                     std::int64_t count) {
    commitHeader();
    const transport::WriteResult result = response_->writeFile(fd, offset, count);
    size_ += static_cast<std::int64_t>(result.count);
    return result;
}

transport::WriteResult ResponseState::writeBodySource(std::unique_ptr<transport::BodySource> source,
                                                      std::int64_t length) {
    commitHeader();
    // The source is given up here, and size_ grows by the reported count rather than by `length`.
    const transport::WriteResult result = response_->writeSource(std::move(source), length);
    size_ += static_cast<std::int64_t>(result.count);
    return result;
}

bool ResponseState::stillSending() const noexcept {
    return response_->stillSending();
}

void ResponseState::whenSent(std::unique_ptr<transport::SendCompletion> completion) noexcept {
    // Does not commit the head, unlike the writers above.
    response_->whenSent(std::move(completion));
}

void ResponseState::flush() {
    // With no body written yet, this fixes the status and sends the head alone.
    commitHeader();
    response_->flush();
}

transport::HeaderMap& ResponseState::headerMap() {
    // A reference to the transport's own map, so handlers' changes collect there without a copy.
    return response_->headers();
}

}  // namespace depot::pipeline
