/*
 * Guards what the calls of a session share about a SQL connection: the counted places, the last
 * known facts and the one active operation. `reserve_slot` counts a connection against the session
 * and the broker, and the returned `ConnectionSlot` gives both places back when it is destroyed.
 * `begin_operation` marks the operation active, waits for the channel, sends the request, stores
 * fresh facts and clears the mark, in that order.
 */
#include "mount-sql/src/broker/connections.hpp"

#include <boost/json/object.hpp>

namespace mount_sql::broker {

boost::json::value BrokerConnection::stored_facts() {
    std::lock_guard lock(facts_lock);
    return facts;
}

void BrokerConnection::store_facts(boost::json::value value) {
    std::lock_guard lock(facts_lock);
    facts = std::move(value);
}

std::optional<uuid::Uuid> BrokerConnection::active_operation() {
    std::lock_guard lock(active_lock);
    return activeOperation;
}

}  // namespace mount_sql::broker

namespace mount_sql::broker::connections {

namespace bj = boost::json;
using mcp::server::tool_error;
using mcp::server::ToolErrorData;

namespace {

// Takes one of `cap` places in `count`; false when all are taken.
bool take_place(std::atomic<std::size_t>& count, std::size_t cap) {
    // The exchange succeeds only if the count is still `now`; otherwise it reloads `now` and the
    // cap is tested again. With a cap of 16, two callers that both read 15 cannot both get in: one
    // makes it 16, the other then reads 16 and gets false.
    std::size_t now = count.load();
    while (now < cap)
        if (count.compare_exchange_weak(now, now + 1)) return true;
    return false;
}

native::NativeRequest request_of(const OperationRequest& request, const std::string& operation_id) {
    using Kind = native::NativeRequest::Kind;
    // SQL wins over the tool name, so a browse tool with a statement runs as SQL. The operation id
    // travels as the request id, the same text that `cancel` later passes to the cancel handle.
    if (request.sql) return native::NativeRequest{.kind = Kind::Run, .sql = *request.sql, .request_id = operation_id};
    if (request.tool == "commit") return native::NativeRequest{.kind = Kind::Commit};
    if (request.tool == "rollback") return native::NativeRequest{.kind = Kind::Rollback};
    return native::NativeRequest{.kind = Kind::TransactionState};
}

ToolErrorData connection_closing() { return tool_error("closing", "This connection is closing"); }

}  // namespace

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The places held so far are given back before the new ones are taken over; otherwise
        // their counts would stay raised.
        release();
        broker_ = std::move(other.broker_);
        session_ = std::move(other.session_);
    }
    return *this;
}

void ConnectionSlot::release() {
    // A default or moved-from slot holds null pointers and subtracts nothing, so each place is
    // returned once.
    if (broker_) broker_->connections.fetch_sub(1);
    if (session_) session_->fetch_sub(1);
    broker_.reset();
    session_.reset();
}

std::expected<ConnectionSlot, ToolErrorData> reserve_slot(const McpClientSession& session) {
    if (!take_place(*session.connectionCount, MAX_SESSION_CONNECTIONS))
        return std::unexpected(tool_error(
            "tooManyConnections", "This MCP session already has 16 SQL connections; disconnect one before connecting"));
    if (!take_place(session.context->connections, MAX_BROKER_CONNECTIONS)) {
        // The session's place was already taken and no slot owns it yet, so it has to be returned
        // by hand.
        session.connectionCount->fetch_sub(1);
        return std::unexpected(tool_error(
            "tooManyConnections", "The broker already holds 64 SQL connections; disconnect one before connecting"));
    }
    return ConnectionSlot(session.context, session.connectionCount);
}

bool clean_close(const native::Outcome<bj::value>& closed) {
    // A failed close, a report that is no object, and an `ok` that is missing or not a boolean all
    // count as not clean.
    if (!closed || !closed->is_object()) return false;
    const auto* ok = closed->as_object().if_contains("ok");
    return ok != nullptr && ok->is_bool() && ok->get_bool();
}

base::async::Awaitable<std::expected<bj::value, ToolErrorData>> begin_operation(McpClientSession& session,
                                                                               const uuid::Uuid& connection_id,
                                                                               OperationRequest request) {
    auto found = co_await find_connection(session, connection_id);
    if (!found) co_return std::unexpected(found.error());
    auto connection = std::move(*found);
    if (connection->closing.load()) co_return std::unexpected(connection_closing());
    const auto operation = uuid::new_v4();
    if (!operation)
        co_return std::unexpected(tool_error("unavailable", "The system's random source failed; nothing was sent"));
    {
        // Test and mark happen under one lock, before the wait for the channel, so a second call
        // gets "busy" at once instead of queueing behind the first.
        std::lock_guard lock(connection->active_lock);
        if (connection->activeOperation)
            co_return std::unexpected(tool_error(
                "busy", "This connection already has an active operation; use another connection for parallel work"));
        connection->activeOperation = *operation;
    }
    const auto clear_active = [&] {
        std::lock_guard lock(connection->active_lock);
        connection->activeOperation.reset();
    };
    auto channel_guard = co_await connection->channel_lock.lock();
    // `disconnect` may have set the flag while this call waited for the channel. The second test
    // keeps a request from going to a channel that is being closed.
    if (connection->closing.load()) {
        channel_guard.unlock();
        clear_active();
        co_return std::unexpected(connection_closing());
    }
    const std::string operation_id = operation->hyphenated();
    auto submitted = native::connection::submit(*connection->channel, request_of(request, operation_id));
    auto report = co_await std::move(submitted);
    // Runs for failed requests too, and while the channel is still held, since the state is read
    // from the channel.
    connection->store_facts(native::connection::describe_state(*connection->channel));
    channel_guard.unlock();
    // From here a new operation is accepted, and a cancel naming the old id is answered as stale.
    clear_active();
    if (!report) co_return std::unexpected(std::move(report.error()));
    const std::string id = connection->connectionId.hyphenated();
    co_return bj::object{{"connectionId", bj::string_view(id.data(), id.size())},
                         {"operationId", bj::string_view(operation_id.data(), operation_id.size())},
                         {"report", std::move(*report)}};
}

}  // namespace mount_sql::broker::connections
