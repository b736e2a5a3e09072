// The connection's workspace: its thread's pool, and how it is cut down while its connection is
// parked.

#include "transport/connection_workspace.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "event/reactor.hpp"

namespace depot::transport {
namespace {

// What a response head is usually composed in.
constexpr std::size_t headScratchSize = 512;

// Idle workspaces kept per thread by an idle loop. Every connection stays on its reactor's thread,
// so the pool needs no lock. Where a request does not wait inside its turn, the connections of a
// loop turn are served one after another and give theirs back as they park, so one serves them
// all, and a second one the connection that waits inside a handler meanwhile. A busy loop keeps as
// many as it had requests in flight at once (event::Reactor::keptForLoad), and gives the rest back
// to the allocator once it is idle, so that a server with many loops keeps little on each.
constexpr std::size_t workspacesKept = 2;

std::vector<std::unique_ptr<ConnectionWorkspace>>& workspacePool() noexcept {
    thread_local std::vector<std::unique_ptr<ConnectionWorkspace>> pool;
    return pool;
}

}  // namespace

ConnectionWorkspace::ConnectionWorkspace() {
    headScratch.reserve(headScratchSize);
}

std::unique_ptr<ConnectionWorkspace> ConnectionWorkspace::take() {
    std::vector<std::unique_ptr<ConnectionWorkspace>>& pool = workspacePool();
    if (pool.empty()) {
        return std::make_unique<ConnectionWorkspace>();
    }
    std::unique_ptr<ConnectionWorkspace> work = std::move(pool.back());
    pool.pop_back();
    return work;
}

void ConnectionWorkspace::giveBack(std::unique_ptr<ConnectionWorkspace> work) noexcept {
    std::vector<std::unique_ptr<ConnectionWorkspace>>& pool = workspacePool();
    const std::size_t kept = event::Reactor::keptForLoad(workspacesKept);
    // The pool's storage is taken before it is needed, so that giving back never allocates; while
    // the memory for it cannot be had, the workspace is freed instead. A pool that grows has its
    // loop cut it back once idle (registered once; growing is rare).
    if (pool.capacity() < kept) {
        try {
            pool.reserve(kept);
        } catch (const std::bad_alloc&) {
            return;
        }
        event::Reactor::trimWhenIdle([]() noexcept {
            std::vector<std::unique_ptr<ConnectionWorkspace>>& idle = workspacePool();
            idle.erase(
                idle.begin() + static_cast<std::ptrdiff_t>(std::min(idle.size(), workspacesKept)),
                idle.end());
        });
    }
    // One that a long head grew, or a park cut down, is not worth keeping; what a closing
    // connection left in the others goes.
    if (pool.size() < kept && work->buffers.whole() &&
        work->bodyBuffer.size() == TransportResponse::bodyBufferSize) {
        work->buffers.clear();
        work->response.reset();
        pool.push_back(std::move(work));
    }
}

void ConnectionWorkspace::cutDown() {
    buffers.cutDown();
    std::string().swap(headScratch);
    // A response that is being finished keeps the body bytes it holds, and its handler fields.
    const std::size_t kept = response ? response->bufferedBodyBytes() : 0;
    bodyBuffer.resize(kept);
    bodyBuffer.shrink_to_fit();
    if (!response) {
        responseHeaders.release();
    }
}

void ConnectionWorkspace::restore() {
    buffers.restore();
    headScratch.reserve(headScratchSize);
    bodyBuffer.resize(TransportResponse::bodyBufferSize);
}

void ConnectionWorkspace::releaseGrownStorage() {
    // A long head grew the input buffer: the memory goes back once the head is consumed.
    buffers.releaseGrown();
    parser.releaseStorage();
    responseHeaders.releaseAbove(RequestHeadParser::keptStorage);
    releaseAbove(headScratch, RequestHeadParser::keptStorage);
}

}  // namespace depot::transport
