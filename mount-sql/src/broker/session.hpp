#pragma once
// Client sessions of the broker pipe: the handshake that binds a client to
// this broker instance, the loop that hands every later frame to the MCP
// server, and the end of the session, which lets running requests finish,
// writes what is queued, closes the client's SQL connections and reports each
// cleanup to the lifecycle as a `CleanupFacts`.

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/uuid/uuid.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace mount_sql::native {
class NativeBackend;
}

namespace mount_sql::broker {

// One fact about a cleanup: "closed" or "cleanupUnknown" for a connection,
// "priorCleanupUnknown" or "ownerFailed" (nil id, unverified) for a session
// or a failed task.
struct CleanupFacts {
    std::string code;
    uuid::Uuid connectionId;
    bool verified = false;
};

// The cleanup-facts queue towards the lifecycle: at most 64 facts wait; a
// sender waits for room. `deliver` hands a fact with its place in the queue
// to the lifecycle (false once the lifecycle is gone).
struct FactsQueue {
    base::async::Semaphore room{64};
    std::function<bool(CleanupFacts, base::async::SemaphorePermit)> deliver;
};
base::async::Awaitable<void> send_facts(FactsQueue& queue, CleanupFacts facts);

// Broker-wide, shared by the lifecycle and every session.
struct BrokerContext {
    native::NativeBackend* backend = nullptr;
    std::atomic<bool> stopping{false};
    base::async::Clock* clock = nullptr;
    // SQL connections open or being opened, over all sessions.
    std::atomic<std::size_t> connections{0};
};

struct BrokerConnection;

struct McpClientSession {
    explicit McpClientSession(std::shared_ptr<BrokerContext> c) : context(std::move(c)) {}

    std::shared_ptr<BrokerContext> context;
    base::async::Mutex connections_lock;
    std::map<std::string, std::shared_ptr<BrokerConnection>> connections;  // by hyphenated id
    std::atomic<bool> open{true};
    std::atomic<bool> cleanupUncertain{false};
    // This session's SQL connections, open or being opened (shared with
    // each connection's place, which may outlive the session object).
    std::shared_ptr<std::atomic<std::size_t>> connectionCount = std::make_shared<std::atomic<std::size_t>>(0);
};

// What the lifecycle hands a session task.
struct SessionInputs {
    platform::local_pipe::Socket pipe;
    uuid::Uuid instance;
    std::shared_ptr<McpClientSession> session;
    base::async::WatchReceiver<bool> stop;
    std::shared_ptr<FactsQueue> facts;
};

// Time limits of a session: the handshake's, each response write's, and a
// frame's after its first byte (a client may stay quiet between frames as
// long as it likes, but one that begins a line and never ends it cannot hold
// its connection).
struct SessionLimits {
    base::async::Duration handshake = std::chrono::seconds(5);
    base::async::Duration response_write = std::chrono::seconds(5);
    base::async::Duration unfinished_frame = std::chrono::seconds(5);
};

// A connection the session owns, or "unavailable" (the session or the broker
// is closing) / "unknownConnection".
base::async::Awaitable<std::expected<std::shared_ptr<BrokerConnection>, mcp::server::ToolErrorData>> find_connection(
    McpClientSession& session, const uuid::Uuid& connection_id);

}  // namespace mount_sql::broker

namespace mount_sql::broker::client {

// One client, from the handshake to the end of the session; reports nothing
// but what it writes to the client and the facts it sends.
base::async::Awaitable<void> serve(SessionInputs inputs, SessionLimits limits);

}  // namespace mount_sql::broker::client
