#pragma once
// The MCP server of one broker pipe client: every frame after the handshake
// is one JSON-RPC 2.0 message. Frame intake (`handle_line`) refuses what is no
// request, keeps the session's MCP state and starts one task per request (at
// most 64 a client); each task (`handle_message`) answers initialize, ping,
// tools/list and tools/call and queues exactly one response; one writer task
// (`write_responses`) puts the responses on the pipe, each within 5 seconds,
// and raises the session's stop signal when it stops.
//
// Everything written is compact with the members of every object in byte
// order; ids and other numbers are echoed as they were read.

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mount_sql::mcp::server {

enum class McpSessionState : std::uint8_t { New = 0, Initializing = 1, Ready = 2 };

inline constexpr std::size_t MAX_ACTIVE_REQUESTS = 64;
inline constexpr std::size_t MAX_QUEUED_RESPONSES = 64;
inline constexpr std::size_t MAX_STRING_ID_BYTES = 1024;
inline constexpr std::string_view SERVER_NAME = "quovanta-mount-sql";
inline constexpr std::string_view SERVER_VERSION = "0.1.2";
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view SUPPORTED_PROTOCOL_VERSIONS[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                  "2025-11-25"};

// Runs one tool: the arguments and the tool's name → its value or its error.
using CallTool =
    std::function<base::async::Awaitable<std::expected<boost::json::value, ToolErrorData>>(boost::json::value,
                                                                                        std::string)>;

// A response waiting for the writer, holding its place in the queue.
struct Outbound {
    boost::json::value response;
    base::async::SemaphorePermit place;
};

// The MCP objects of one session, shared with its request tasks.
struct McpSession {
    McpSession(CallTool call, std::function<void()> mark_uncertain);

    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(McpSessionState::New)};
    std::mutex ids_lock;
    std::set<std::string> activeRequestIds;
    // Active requests the client has given up (notifications/cancelled): each
    // runs on to its end, since its work on the mount is not undone by the
    // client leaving, but its response is not sent.
    std::set<std::string> abandonedRequestIds;
    base::async::Semaphore requestPermits{MAX_ACTIVE_REQUESTS};
    // The queue: room for 64 responses, then the responses themselves.
    base::async::Semaphore outboundRoom{MAX_QUEUED_RESPONSES};
    base::async::Sender<Outbound> outbound;
    base::async::Receiver<Outbound> outboundReceiver;  // moved into the writer
    base::async::WatchSender<bool> stopSignal;
    base::async::WatchReceiver<bool> stopReceiver;
    CallTool call_tool;
    std::function<void()> mark_uncertain;  // the client session's cleanupUncertain
};

// Offers `response` to the queue without waiting; false when it is full or
// closed (the caller ends the session).
bool offer_response(McpSession& session, boost::json::value response);

// {"error":{"code","message"},"id","jsonrpc":"2.0"}; a null id when none.
boost::json::value error_response(const boost::json::value& id, std::int64_t code, std::string_view message);

boost::json::value tool_error_data(const ToolErrorData& error);

// The `tools/call` result of a tool's outcome.
boost::json::value tool_call_result(const std::expected<boost::json::value, ToolErrorData>& outcome);

// One frame of the session. Returns false when a reply of its own could not
// be queued (the session ends). Started request tasks go to `tasks`.
bool handle_line(const std::shared_ptr<McpSession>& session, std::string_view frame,
                 const base::async::Executor& executor, std::vector<base::async::JoinHandle<void>>& tasks);

// The request task.
base::async::Awaitable<void> handle_message(std::shared_ptr<McpSession> session, std::string method,
                                            boost::json::value id, boost::json::value message, std::string key,
                                            bool firstInitialize, base::async::SemaphorePermit permit);

// The writer task, owning its half of the connection: until the queue is
// closed and empty, or a write fails or takes longer than `write_budget`;
// raises the stop signal on leaving.
base::async::Awaitable<void> write_responses(std::shared_ptr<McpSession> session,
                                             platform::local_pipe::Socket pipe, base::async::Clock& clock,
                                             base::async::Duration write_budget);

}  // namespace mount_sql::mcp::server
