#pragma once
// The SQL connections of one client session: `BrokerConnection`, the caps on
// how many a session and the broker hold, and the one road every operation on
// a connection takes (`begin_operation`): one operation at a time, a second
// refused at once with "busy", the facts refreshed after each.

#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "mount-sql/src/broker/session.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/native/channel.hpp"
#include "mount-sql/src/native/connection.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mount_sql::broker::connections {

// An agent loop must not open host sessions without end.
inline constexpr std::size_t MAX_SESSION_CONNECTIONS = 16;
inline constexpr std::size_t MAX_BROKER_CONNECTIONS = 64;

// One place among the connections a session and the broker may hold, from
// before a connection is opened until it is gone.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(std::shared_ptr<BrokerContext> broker, std::shared_ptr<std::atomic<std::size_t>> session)
        : broker_(std::move(broker)), session_(std::move(session)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot() { release(); }

private:
    void release();
    std::shared_ptr<BrokerContext> broker_;
    std::shared_ptr<std::atomic<std::size_t>> session_;
};

// A place for one more connection, or "tooManyConnections".
std::expected<ConnectionSlot, mcp::server::ToolErrorData> reserve_slot(const McpClientSession& session);

}  // namespace mount_sql::broker::connections

namespace mount_sql::broker {

// One open SQL connection of one session, shared by the table and by every
// call working on it.
struct BrokerConnection {
    std::string zizirUr;
    std::string instanceId;
    uuid::Uuid connectionId;
    base::async::Mutex channel_lock;  // held for the whole of each native request
    std::unique_ptr<native::NativeSqlChannel> channel;
    std::mutex facts_lock;  // never held across a wait
    boost::json::value facts;
    native::channel::CancelHandle cancelHandle;
    std::atomic<bool> closing{false};
    std::mutex active_lock;  // never held across a wait
    std::optional<uuid::Uuid> activeOperation;
    connections::ConnectionSlot slot;

    boost::json::value stored_facts();
    void store_facts(boost::json::value value);
    std::optional<uuid::Uuid> active_operation();
};

}  // namespace mount_sql::broker

namespace mount_sql::broker::connections {

// Without SQL, the tool's name picks the request: "commit", "rollback", or
// the transaction state for any other.
struct OperationRequest {
    std::optional<std::string> sql;
    std::string tool;
};

// {connectionId, operationId, report}, or the error of the lookup, of the
// operation rule or of the native request, unchanged.
base::async::Awaitable<std::expected<boost::json::value, mcp::server::ToolErrorData>> begin_operation(
    McpClientSession& session, const uuid::Uuid& connection_id, OperationRequest request);

// The 'ok' test of a close: a JSON object whose `ok` is the boolean true.
bool clean_close(const native::Outcome<boost::json::value>& closed);

}  // namespace mount_sql::broker::connections
