// The connection's life: made for an accepted socket, run on a fiber while it has work, parked
// with what its wait needs while it waits for its peer, and ended with its socket.

#include "transport/connection.hpp"

#include <boost/context/fiber.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "support/failure_message.hpp"
#include "transport/connection_workspace.hpp"
#include "transport/server_log.hpp"

namespace depot::transport {
namespace {

// The half-close wait: the peer has this long to take in the answer before the close resets the
// connection on the bytes it is still sending.
constexpr std::chrono::milliseconds halfCloseDelay{500};

// A failure of the connection itself: only resource exhaustion gets here (the handler's failures
// are caught per request). The connection ends, the server goes on. The line allocates nothing, as
// the failure is most likely the memory running out.
void logConnectionFailure(std::string_view what) noexcept {
    logServerLine({"http: connection failed: ", what});
}

}  // namespace

Connection::Connection(event::Reactor& reactor, support::FileDescriptor socket, std::string peer)
    : stream_(reactor, std::move(socket)), peer_(std::move(peer)) {}

Connection::~Connection() {
    completeSending();  // the connection ends with bytes unsent: it has failed
    if (work_) {
        releaseWorkspace();
    }
}

void Connection::start(event::Reactor& reactor,
                       RequestHandler& handler,
                       support::FileDescriptor socket,
                       std::string peer) noexcept {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(reactor, std::move(socket), std::move(peer));
    } catch (const std::exception& failure) {
        logConnectionFailure(failure.what());
        return;
    }
    connection->handler_ = &handler;
    reactor.wake(std::move(connection));
}

void Connection::unpark(std::unique_ptr<event::Parked> self) {
    // The reactor hands back what start() or park() gave it: this connection. One that waited for
    // the half-close delay only closes.
    std::unique_ptr<Connection> connection(static_cast<Connection*>(self.release()));
    if (stage_ != Stage::closing) {
        run(std::move(connection));
    }
}

void Connection::run(std::unique_ptr<Connection> self) {
    stream_.beginRun(bulkTurn_);  // a fiber starts in a turn of its own
    bulkTurn_ = false;
    try {
        restoreAfterPark();
        Next next = Next::serve;
        while (next == Next::serve) {
            next = advance();
        }
        if (next == Next::awaitClose) {
            keepForPark();
            stream_.reactor().parkFor(halfCloseDelay, std::move(self));
        } else if (next == Next::awaitInput || next == Next::awaitOutput) {
            keepForPark();
            stream_.reactor().park(
                stream_.watch(), std::move(self),
                next == Next::awaitOutput ? event::ParkFor::output : event::ParkFor::input);
        } else if (next == Next::awaitTurn) {
            // Back in the loop's queue of bulk work, holding no stack or buffers meanwhile, so
            // that a burst of large answers costs no more memory than one does.
            keepForPark();
            bulkTurn_ = true;
            stream_.reactor().wakeForBulk(std::move(self));
        }
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (...) {
        logConnectionFailure(support::failureText(std::current_exception()));
    }
}

Connection::Next Connection::advance() {
    switch (stage_) {
        case Stage::awaitingRequest:
            if (const Next next = awaitRequest(); next != Next::serve) {
                return next;
            }
            beginHead();
            stage_ = Stage::readingHead;
            return Next::serve;
        case Stage::readingHead:
            if (const Next next = readHead(); next != Next::serve) {
                return next;
            }
            // A refused head has its answer written and its verdict given already.
            if (!verdict_ && !answerRequest()) {
                return Next::close;
            }
            stage_ = Stage::finishing;
            return Next::serve;
        case Stage::finishing:
            return finishRequest();
        case Stage::closing:
            break;
    }
    return Next::close;
}

// What a parked connection keeps: nothing between requests, and nothing but what is left to send
// of a finished answer; in the middle of a request, the bytes it has received and not yet consumed
// (moved to the front of storage sized to them), the request's progress and, while it finishes a
// response, that response. The buffers for writing go.
void Connection::keepForPark() {
    if (stage_ == Stage::closing) {
        releaseWorkspace();
        return;
    }
    // Once the answer is done with, all that is left of it is what the socket has not taken: the
    // stream keeps that, and the workspace (with what a long request grew) goes.
    const bool sending = stage_ == Stage::finishing && verdict_ && stream_.outputPending();
    stream_.shrinkPendingSend();  // only what is left of the bytes gathered to send
    if (stream_.buffered() == 0 && (stage_ == Stage::awaitingRequest || sending)) {
        if (sending) {
            stream_.movePendingOutput();
        }
        releaseWorkspace();
        return;
    }
    if (sending) {
        work_->releaseGrownStorage();  // the next request's bytes are kept, not the last one's
    }
    work_->cutDown();
}

void Connection::restoreAfterPark() {
    if (!work_) {
        work_ = ConnectionWorkspace::take();
        stream_.lend(work_->buffers);
        return;
    }
    work_->restore();
}

void Connection::releaseWorkspace() noexcept {
    stream_.release();
    ConnectionWorkspace::giveBack(std::move(work_));
}

}  // namespace depot::transport
