// The connection as its responses and request bodies see it (ConnectionIo): reads and writes go
// to its socket stream, and scratch storage comes from its workspace.

#include <memory>
#include <string>
#include <utility>

#include "transport/connection.hpp"
#include "transport/connection_workspace.hpp"

namespace depot::transport {

// What a handler's writes may leave in the stream's write buffer for finishRequest to send is a
// small answer: its head and its body buffer.
static_assert(event::SocketStream::keptOutputLimit ==
              event::SocketStream::bufferSize + TransportResponse::bodyBufferSize);
static_assert(event::SocketStream::nothingYet == ConnectionIo::wouldBlock);

std::string& Connection::headScratch() noexcept {
    return work_->headScratch;
}

HeaderMap& Connection::responseHeaderStorage() noexcept {
    return work_->responseHeaders;
}

char* Connection::bodyBufferStorage() {
    return work_->bodyBuffer.data();
}

ssize_t Connection::readInput(std::span<char> into) {
    return stream_.readInput(into);
}

ssize_t Connection::readArrivedInput(std::span<char> into) {
    return stream_.readArrivedInput(into);
}

void Connection::bufferOutput(std::string_view bytes) {
    stream_.bufferOutput(bytes);
}

void Connection::bufferHead(std::string_view head) {
    stream_.keepAlso(head.size());
    stream_.bufferOutput(head);
}

void Connection::flushOutput() {
    stream_.flushOutput();
}

void Connection::flushOutputWith(std::string_view bytes) {
    stream_.flushOutputWith(bytes);
}

std::int64_t Connection::sendFile(int fd, std::int64_t offset, std::int64_t count) {
    return stream_.sendFile(fd, offset, count);
}

bool Connection::sendSource(std::unique_ptr<BodySource> source) {
    return stream_.sendSource(std::move(source));
}

}  // namespace depot::transport
