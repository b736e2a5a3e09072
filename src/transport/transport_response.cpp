// The head composed in named steps (length, persistence, omitted fields, framing), the body buffer
// and the chunked framing.

#include "transport/transport_response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "event/operations.hpp"
#include "support/text.hpp"
#include "transport/connection_io.hpp"
#include "transport/field_syntax.hpp"
#include "transport/http_date.hpp"
#include "transport/request_body.hpp"
#include "transport/status_text.hpp"
#include "transport/transport_request.hpp"

namespace depot::transport {
namespace {

bool bodyAllowedForStatus(int status) noexcept {
    return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// One "Name: value\r\n" line; CR and LF inside the value become spaces and surrounding blanks go.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    // Two scans for one byte each: find_first_of would test every byte against the set in turn.
    const bool clean = value.find('\r') == std::string_view::npos &&
                       value.find('\n') == std::string_view::npos &&
                       (value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                          value.back() != ' ' && value.back() != '\t'));
    if (clean) {
        out += value;
        out += "\r\n";
        return;
    }
    std::string cleaned(value);
    std::replace_if(
        cleaned.begin(), cleaned.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += support::trimSpaceTab(cleaned);
    out += "\r\n";
}

// The header fields that a head leaves out, by canonical name.
struct Exclusions {
    bool contentLength = false;
    bool contentType = false;
    bool transferEncoding = false;
    bool connection = false;

    [[nodiscard]] bool excludes(std::string_view name) const noexcept {
        return (contentLength && name == "Content-Length") ||
               (contentType && name == "Content-Type") ||
               (transferEncoding && name == "Transfer-Encoding") ||
               (connection && name == "Connection");
    }
};

// Byte order of two names. Most names of a head differ in their first byte, which then settles it
// without a call (bytes compare unsigned, as in the string comparison).
bool nameBefore(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    }
    return a < b;
}

// The handler fields sorted by name in byte order, the values of one name in arrival order.
void appendHandlerFields(std::string& out, const HeaderMap& headers, const Exclusions& excluded) {
    const auto fields = headers.fields();
    std::array<const HeaderField*, 64> small;  // only the first `count` entries are read
    std::vector<const HeaderField*> large;
    const HeaderField** order = small.data();
    if (fields.size() > small.size()) {
        large.resize(fields.size());
        order = large.data();
    }
    std::size_t count = 0;
    for (const HeaderField& field : fields) {
        if (field.nameIsToken && !excluded.excludes(field.name)) {
            order[count++] = &field;
        }
    }
    // A head has a handful of fields: an insertion sort, stable by construction.
    for (std::size_t i = 1; i < count; ++i) {
        const HeaderField* field = order[i];
        std::size_t j = i;
        while (j > 0 && nameBefore(field->name, order[j - 1]->name)) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = field;
    }
    for (std::size_t i = 0; i < count; ++i) {
        appendField(out, order[i]->name, order[i]->value);
    }
}

}  // namespace

TransportResponse::TransportResponse(TransportRequest& request, ConnectionIo& io) noexcept
    : request_(request),
      io_(io),
      handlerHeaders_(io.responseHeaderStorage()),
      headRequest_(request.method == "HEAD") {
    handlerHeaders_.clear();
}

TransportResponse::~TransportResponse() {
    if (completion_) {
        completion_->complete();
    }
}

HeaderMap& TransportResponse::headersAfterCommit() {
    // After the commit the handler works on a copy, so that its late changes are not sent.
    if (!snapshotTaken_) {
        snapshot_ = handlerHeaders_;
        snapshotTaken_ = true;
    }
    return snapshot_;
}

bool TransportResponse::bodyAllowed() const noexcept {
    return bodyAllowedForStatus(status_);
}

void TransportResponse::markRequestBodyLimitHit() noexcept {
    requestBodyLimitHit_ = true;
    closeAfterReply_ = true;
}

void TransportResponse::commit(int status) {
    if (status < 100 || status > 999) {
        throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    if (committed_) {
        return;
    }
    if (status >= 100 && status <= 199 && status != 101) {
        if (status == 100 && request_.body != nullptr) {
            request_.body->disallowContinue();
        }
        std::string& head = io_.headScratch();
        head.clear();
        appendStatusLine(head, request_.atLeast(1, 1), status);
        Exclusions noBody;
        noBody.contentLength = true;
        noBody.transferEncoding = true;
        appendHandlerFields(head, handlerHeaders_, noBody);
        head += "\r\n";
        io_.bufferOutput(head);
        io_.flushOutput();
        return;
    }
    committed_ = true;
    status_ = status;
    if (const std::string_view length = handlerHeaders_.get("Content-Length"); !length.empty()) {
        std::int64_t value = -1;
        const auto result = std::from_chars(length.data(), length.data() + length.size(), value);
        if (result.ec == std::errc{} && result.ptr == length.data() + length.size() && value >= 0) {
            declaredLength_ = value;
        } else {
            handlerHeaders_.remove("Content-Length");
        }
    }
}

WriteResult TransportResponse::write(std::string_view bytes) {
    if (request_.body != nullptr) {
        request_.body->disallowContinue();
    }
    sendDeferredFile();
    if (!committed_) {
        commit(200);
    }
    if (bytes.empty()) {
        return {};
    }
    if (!bodyAllowed()) {
        return {0, TransportErrc::bodyNotAllowed};
    }
    if (io_.writeFailed()) {
        return {0, TransportErrc::connectionFailed};
    }
    written_ += static_cast<std::int64_t>(bytes.size());
    if (declaredLength_ != -1 && written_ > declaredLength_) {
        return {0, TransportErrc::contentLengthExceeded};
    }
    // The last bytes of a declared length go out at once, unless the head must wait for an unread
    // request body that has not all arrived: then they wait in the body buffer for finishing,
    // which can wait for that body without holding the handler's stack.
    if (written_ == declaredLength_ && (headSent_ || bytes.size() > bodyBufferSize - buffered_ ||
                                        settleUnreadBody(RequestBody::Arrival::arrivedOnly))) {
        sendLastBytes(bytes);
    } else {
        bufferBody(bytes);
    }
    if (io_.writeFailed()) {
        return {bytes.size(), TransportErrc::connectionFailed};
    }
    return {bytes.size(), {}};
}

WriteResult TransportResponse::writeFile(int fd, std::int64_t offset, std::int64_t count) {
    if (request_.body != nullptr) {
        request_.body->disallowContinue();
    }
    if (!committed_) {
        commit(200);
    }
    if (count <= 0) {
        return {};
    }
    // Without a declared length the bytes must pass through the body buffer and the framing; with
    // one, and for the body of anything but "HEAD", they can go from the file to the socket.
    const bool direct = declaredLength_ != -1 && !headRequest_ && bodyAllowed() &&
                        written_ + count <= declaredLength_;
    if (!direct) {
        std::array<char, 16384> chunk{};
        std::size_t total = 0;
        while (count > 0) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(count, static_cast<std::int64_t>(chunk.size())));
            const ssize_t n = event::readFile(fd, std::span(chunk.data(), want), offset);
            if (n <= 0) {
                return {total, std::error_code(n == 0 ? EIO : errno, std::system_category())};
            }
            const WriteResult result = write({chunk.data(), static_cast<std::size_t>(n)});
            total += result.count;
            if (result.error) {
                return {total, result.error};
            }
            offset += n;
            count -= n;
        }
        return {total, {}};
    }
    if (io_.writeFailed()) {
        return {0, TransportErrc::connectionFailed};
    }
    sendDeferredFile();
    // A file that is the whole body, whose head must wait for an unread request body that has not
    // all arrived, is sent once finishing has thrown that body away: the handler goes on, and the
    // connection can wait for the body without holding the handler's stack.
    if (!headSent_ && buffered_ == 0 && !settleUnreadBody(RequestBody::Arrival::arrivedOnly)) {
        if (support::FileDescriptor file{::fcntl(fd, F_DUPFD_CLOEXEC, 0)}) {
            deferredFile_ = DeferredFile{std::move(file), offset, count, nullptr};
            written_ += count;
            return {static_cast<std::size_t>(count), {}};
        }
    }
    flushBodyBuffer();
    if (!headSent_) {
        writeHead(0);
    }
    const std::int64_t sent = sendFileBytes(fd, offset, count);
    if (io_.writeFailed()) {
        return {static_cast<std::size_t>(sent), TransportErrc::connectionFailed};
    }
    if (sent < count) {
        return {static_cast<std::size_t>(sent), std::error_code(EIO, std::system_category())};
    }
    return {static_cast<std::size_t>(sent), {}};
}

WriteResult TransportResponse::writeSource(std::unique_ptr<BodySource> source,
                                           std::int64_t length) {
    if (request_.body != nullptr) {
        request_.body->disallowContinue();
    }
    if (!committed_) {
        commit(200);
    }
    if (length <= 0) {
        return {};
    }
    const bool direct = declaredLength_ != -1 && !headRequest_ && bodyAllowed() &&
                        written_ + length <= declaredLength_;
    if (!direct) {
        // The pieces pass through the body buffer and the framing, one after another.
        std::size_t total = 0;
        for (BodySource::Piece piece = source->next(); !piece.ends(); piece = source->next()) {
            const WriteResult result = piece.bytes.empty()
                                           ? writeFile(piece.file, piece.offset, piece.count)
                                           : write(piece.bytes);
            total += result.count;
            if (result.error) {
                return {total, result.error};
            }
        }
        return {total, {}};
    }
    if (io_.writeFailed()) {
        return {0, TransportErrc::connectionFailed};
    }
    sendDeferredFile();
    const auto accepted = static_cast<std::size_t>(length);
    // As for a file (writeFile): a head that must wait for an unread request body that has not
    // all arrived is sent by finishing, with the source behind it.
    if (!headSent_ && buffered_ == 0 && !settleUnreadBody(RequestBody::Arrival::arrivedOnly)) {
        deferredFile_ = DeferredFile{{}, 0, length, std::move(source)};
        written_ += length;
        return {accepted, {}};
    }
    flushBodyBuffer();
    if (!headSent_) {
        writeHead(0);
    }
    written_ += length;
    if (!io_.sendSource(std::move(source))) {
        closeAfterReply_ = true;  // the body fell short of its declared length
        return {0, io_.writeFailed() ? std::error_code(TransportErrc::connectionFailed)
                                     : std::error_code(EIO, std::system_category())};
    }
    return {accepted, {}};
}

// Only the bytes that went out count: a file that shrank since its size was taken leaves the body
// short of its declared length, and finishing must then close the connection.
std::int64_t TransportResponse::sendFileBytes(int fd, std::int64_t offset, std::int64_t count) {
    const std::int64_t sent = io_.sendFile(fd, offset, count);
    written_ += sent;
    return sent;
}

// The file that writeFile left for later goes out now, behind its head, once the unread request
// body is thrown away: before anything written after it.
void TransportResponse::sendDeferredFile() {
    if (!deferredFile_) {
        return;
    }
    DeferredFile file = std::move(*deferredFile_);
    deferredFile_.reset();
    written_ -= file.count;
    (void)settleUnreadBody(RequestBody::Arrival::wait);
    if (!headSent_) {
        writeHead(0);
    }
    if (!file.source) {
        (void)sendFileBytes(file.descriptor.get(), file.offset, file.count);
        return;
    }
    written_ += file.count;
    if (!io_.sendSource(std::move(file.source))) {
        closeAfterReply_ = true;
    }
}

bool TransportResponse::stillSending() const noexcept {
    return deferredFile_.has_value() || io_.outputPending();
}

void TransportResponse::whenSent(std::unique_ptr<SendCompletion> completion) noexcept {
    // A deferred file is not yet the connection's to send: the completion waits for it here.
    if (deferredFile_) {
        completion_ = std::move(completion);
        return;
    }
    io_.whenSent(std::move(completion));
}

void TransportResponse::flush() {
    if (!committed_) {
        commit(200);
    }
    sendDeferredFile();
    flushBodyBuffer();
    if (!headSent_) {
        writeHead(0);
    }
    io_.flushOutput();
}

// Buffered like a 2,048-byte stream buffer: a write that does not fit goes out in buffer-sized
// pieces, and one that meets an empty buffer goes out whole as one chunk.
void TransportResponse::bufferBody(std::string_view bytes) {
    while (bytes.size() > bodyBufferSize - buffered_ && !io_.writeFailed()) {
        if (buffered_ == 0) {
            writeChunk(bytes);
            return;
        }
        const std::size_t fits = bodyBufferSize - buffered_;
        std::memcpy(io_.bodyBufferStorage() + buffered_, bytes.data(), fits);
        buffered_ += fits;
        bytes.remove_prefix(fits);
        flushBodyBuffer();
    }
    std::memcpy(io_.bodyBufferStorage() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
}

// The body of declared length is complete, so the answer goes out now: the client need not wait
// for what the handlers do after their last write (closing the file, the access-log line). The last
// bytes go straight from the handler's buffer behind what is held back.
void TransportResponse::sendLastBytes(std::string_view bytes) {
    flushBodyBuffer();
    if (!headSent_) {
        writeHead(bytes.size());
    }
    if (headRequest_) {
        io_.flushOutput();
        return;
    }
    io_.flushOutputWith(bytes);
}

void TransportResponse::flushBodyBuffer() {
    if (buffered_ == 0) {
        return;
    }
    const std::size_t length = buffered_;
    buffered_ = 0;
    writeChunk({io_.bodyBufferStorage(), length});
}

void TransportResponse::writeChunk(std::string_view bytes) {
    if (!headSent_) {
        writeHead(bytes.size());
    }
    if (headRequest_) {
        return;
    }
    if (chunking_) {
        std::array<char, 20> size{};
        const auto result = std::to_chars(size.data(), size.data() + size.size(), bytes.size(), 16);
        std::string_view line(size.data(), static_cast<std::size_t>(result.ptr - size.data()));
        io_.bufferOutput(line);
        io_.bufferOutput("\r\n");
        io_.bufferOutput(bytes);
        io_.bufferOutput("\r\n");
        return;
    }
    io_.bufferOutput(bytes);
}

// What the layer adds to a head, and which handler fields it leaves out.
struct TransportResponse::HeadPlan {
    Exclusions excluded;
    std::array<char, 24> lengthText{};
    std::string_view date;
    std::string_view contentLength;
    std::string_view connection;
    std::string_view transferEncoding;
};

void TransportResponse::writeHead(std::size_t firstChunkLength) {
    headSent_ = true;
    // Once the final answer is on its way a "100 Continue" would read as the next response, so
    // reading the body from here on (to throw it away) must not send one.
    if (request_.body != nullptr) {
        request_.body->disallowContinue();
    }
    HeadPlan plan;
    planLength(plan, firstChunkLength);
    planPersistence(plan);
    (void)discardUnreadBodyIfDue(RequestBody::Arrival::wait);
    planOmittedFields(plan);
    planFraming(plan);
    planConnectionField(plan);

    std::string& head = io_.headScratch();
    head.clear();
    appendStatusLine(head, request_.atLeast(1, 1), status_);
    appendHandlerFields(head, handlerHeaders_, plan.excluded);
    const std::pair<std::string_view, std::string_view> automatic[] = {
        {"Date", plan.date},
        {"Content-Length", plan.contentLength},
        {"Connection", plan.connection},
        {"Transfer-Encoding", plan.transferEncoding},
    };
    for (const auto& [name, value] : automatic) {
        if (!value.empty()) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
    }
    head += "\r\n";
    io_.bufferHead(head);
}

// A handler that is done and wrote at most one buffer gets an exact length; a "HEAD" answer that
// wrote nothing cannot tell an empty body from a skipped one, so it gets none.
void TransportResponse::planLength(HeadPlan& plan, std::size_t firstChunkLength) {
    if (handlerDone_ && bodyAllowed() && !handlerHeaders_.has("Content-Length") &&
        (!headRequest_ || firstChunkLength > 0)) {
        declaredLength_ = static_cast<std::int64_t>(firstChunkLength);
        const auto result =
            std::to_chars(plan.lengthText.data(), plan.lengthText.data() + plan.lengthText.size(),
                          firstChunkLength);
        plan.contentLength = {plan.lengthText.data(),
                              static_cast<std::size_t>(result.ptr - plan.lengthText.data())};
    }
}

// Whether the connection carries another request after this answer (RFC 9112 9.3), including
// what an unread request body decides.
void TransportResponse::planPersistence(HeadPlan& plan) {
    const std::string_view requestConnection = request_.headers.get("Connection");
    // An HTTP/1.0 client that asked for keep-alive keeps it when the length is known.
    const bool wants10KeepAlive = request_.versionMajor == 1 && request_.versionMinor == 0 &&
                                  hasWord(requestConnection, "keep-alive") && !forceClose_;
    const bool wantsClose = request_.closeRequested || hasWord(requestConnection, "close");
    if (wants10KeepAlive && (headRequest_ || declaredLength_ != -1 || !bodyAllowed())) {
        if (!handlerHeaders_.has("Connection")) {
            plan.connection = "keep-alive";
        }
    } else if (!request_.atLeast(1, 1) || wantsClose) {
        closeAfterReply_ = true;
    }
    if (handlerHeaders_.get("Connection") == "close") {
        closeAfterReply_ = true;
    }
    RequestBody* body = request_.body;
    if (body != nullptr && body->expectsContinue() && !body->sawEnd()) {
        closeAfterReply_ = true;
    }
}

// The unread request body goes before the head, as writeHead would throw it away, so that a wait
// for it can stop here and resume with the next call. What decides whether it is due, writeHead
// decides again the same way from the same state. False while body bytes must still come.
bool TransportResponse::settleUnreadBody(RequestBody::Arrival arrival) {
    if (unreadBodyHandled_ || request_.contentLength == 0) {
        return true;  // (nearly every request has no body at all)
    }
    HeadPlan plan;
    planLength(plan, buffered_);
    planPersistence(plan);
    return discardUnreadBodyIfDue(arrival);
}

// A declared body that the handler left unread is thrown away before the head goes out, unless the
// connection closes after this answer anyway: once, after the plan has decided that. False while
// body bytes must still come.
bool TransportResponse::discardUnreadBodyIfDue(RequestBody::Arrival arrival) {
    if (unreadBodyHandled_) {
        return true;
    }
    const RequestBody* body = request_.body;
    const bool due = request_.contentLength != 0 && !closeAfterReply_ && body != nullptr &&
                     !body->expectsContinue();
    if (due && !discardUnreadBody(arrival)) {
        return false;
    }
    unreadBodyHandled_ = true;
    return true;
}

// Fields a status without a body must not carry, and the Date the handler did not set.
void TransportResponse::planOmittedFields(HeadPlan& plan) const {
    if (status_ == 304) {
        plan.excluded.contentType = plan.excluded.contentLength = plan.excluded.transferEncoding =
            true;
    } else if (!bodyAllowed()) {
        plan.excluded.contentLength = plan.excluded.transferEncoding = true;
    }
    if (!handlerHeaders_.has("Date")) {
        plan.date = currentHttpDate();
    }
}

// Known length as it is; otherwise chunked for HTTP/1.1, or the close ends the body for HTTP/1.0.
void TransportResponse::planFraming(HeadPlan& plan) {
    if (headRequest_ || !bodyAllowed() || declaredLength_ != -1) {
        plan.excluded.transferEncoding = true;
    } else if (request_.atLeast(1, 1)) {
        chunking_ = true;
        plan.transferEncoding = "chunked";
        plan.excluded.contentLength = true;
    } else {
        closeAfterReply_ = true;
        plan.excluded.transferEncoding = true;
    }
}

// A connection that closes says so, unless the handler's own Connection field already does. A
// request body over the layer's limit is the layer's own reason to close, so the layer says it
// in its own field, whatever the version and the handler's field.
void TransportResponse::planConnectionField(HeadPlan& plan) const {
    if (requestBodyLimitHit_) {
        plan.excluded.connection = true;
        plan.connection = "close";
        return;
    }
    const bool handlerSaysClose = hasWord(handlerHeaders_.get("Connection"), "close");
    if (closeAfterReply_ && !handlerSaysClose) {
        plan.excluded.connection = true;
        if (request_.atLeast(1, 1)) {
            plan.connection = "close";
        }
    }
}

// Clients that send a whole request before reading the answer would deadlock if the answer began
// while their body was still unread, so a small unread body is read and dropped first.
bool TransportResponse::discardUnreadBody(RequestBody::Arrival arrival) {
    RequestBody& body = *request_.body;
    bool tooBig = false;
    if (body.closed()) {
        if (!body.sawEnd()) {
            closeAfterReply_ = true;
        }
    } else if (body.unreadLength() >= RequestBody::maxDiscard) {
        tooBig = true;
    } else {
        switch (body.discard(RequestBody::maxDiscard + 1, arrival)) {
            case RequestBody::Discard::waiting:
                return false;
            case RequestBody::Discard::limitReached:
                tooBig = true;
                break;
            case RequestBody::Discard::ended:
                if (!body.close()) {
                    closeAfterReply_ = true;
                }
                break;
            case RequestBody::Discard::failed:
                closeAfterReply_ = true;
                break;
        }
    }
    if (tooBig) {
        requestBodyLimitHit_ = true;
        closeAfterReply_ = true;
    }
    return true;
}

CloseSequence TransportResponse::finishResponse() {
    return *finish(RequestBody::Arrival::wait);
}

std::optional<CloseSequence> TransportResponse::finishWithArrivedInput() {
    return finish(RequestBody::Arrival::arrivedOnly);
}

std::optional<CloseSequence> TransportResponse::finish(RequestBody::Arrival arrival) {
    handlerDone_ = true;
    if (!committed_) {
        commit(200);
    }
    if (!headSent_ && !settleUnreadBody(arrival)) {
        return std::nullopt;
    }
    if (!responseEnded_) {
        responseEnded_ = true;
        flushBodyBuffer();
        if (!headSent_) {
            writeHead(0);
        }
        sendDeferredFile();
        if (chunking_ && !headRequest_) {
            io_.bufferOutput("0\r\n\r\n");
        }
        io_.flushOutput();
        if (completion_) {
            io_.whenSent(std::move(completion_));
        }
    }
    if (arrival == RequestBody::Arrival::arrivedOnly && io_.outputPending() &&
        request_.body != nullptr && !request_.body->closed() && !request_.body->sawEnd()) {
        return std::nullopt;  // the answer goes out before the request body is thrown away
    }
    bool bodyFailed = false;
    if (request_.body != nullptr) {
        const std::optional<bool> closed = request_.body->close(arrival);
        if (!closed) {
            return std::nullopt;
        }
        bodyFailed = !*closed;
    }
    const bool closedEarly = request_.body != nullptr && request_.body->closedEarly();
    const bool lengthMismatch =
        !headRequest_ && declaredLength_ != -1 && bodyAllowed() && declaredLength_ != written_;
    if (closeAfterReply_ || lengthMismatch || io_.writeFailed() || closedEarly || bodyFailed) {
        return requestBodyLimitHit_ || closedEarly ? CloseSequence::halfCloseAndWait
                                                   : CloseSequence::plain;
    }
    return CloseSequence::keepOpen;
}

}  // namespace depot::transport
