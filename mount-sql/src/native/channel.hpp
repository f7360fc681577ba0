#pragma once
// The machinery under one native SQL connection on a mount's SQL-MCP pipe:
// the state the channel, its reader task and its cancellation handle share;
// the exchange (one request frame, then the wait for the one reply with its
// sequence number); the teardown that ends the transport and fails every
// waiting request; and the cancellation of the running statement.
//
// Nothing is ever sent twice: a request whose delivery or reply is in doubt
// is reported as such (`outcomeUnknown`) and the channel is torn down, so no
// later request can be mistaken for its answer.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mount_sql::native {

template <class T>
using Outcome = std::expected<T, mcp::server::ToolErrorData>;

// The time limits of the native SQL channel; every wait on a mount has one.
struct ChannelLimits {
    base::async::Clock* clock = &base::async::steady_clock();
    base::async::Duration connect = std::chrono::seconds(10);
    base::async::Duration greeting = std::chrono::seconds(5);
    base::async::Duration write = std::chrono::seconds(5);
    base::async::Duration open_reply = std::chrono::seconds(15);
    base::async::Duration request_reply = std::chrono::seconds(120);
    base::async::Duration close_reply = std::chrono::seconds(30);
    base::async::Duration cancel_reply = std::chrono::seconds(30);
    base::async::Duration reader_end = std::chrono::seconds(5);
    // Once the broker stops, no reply is awaited longer than this more, so
    // one mount that never answers cannot hold the broker's end.
    base::async::Duration after_stop = std::chrono::seconds(60);
};

// Ends once `stopping` is true and `after` has passed since it was seen so
// (or once its sender is gone and `after` has passed).
base::async::Awaitable<void> past_stop(base::async::WatchReceiver<bool> stopping, base::async::Clock& clock,
                                       base::async::Duration after);

}  // namespace mount_sql::native

namespace mount_sql::native::channel {

using Socket = platform::local_pipe::Socket;
using Reply = Outcome<boost::json::value>;

inline constexpr std::int32_t SEQUENCE_END = 2'147'483'647;

// One request waiting for its reply: its type, and the slot the reader fills
// once (dropped unfilled: the reply is lost).
struct PendingReply {
    std::string type;
    base::async::OneshotSender<Reply> slot;
};

// The run in flight, as the mount's run events and a cancellation name it.
struct CurrentRun {
    std::string runId;
    std::int32_t runSeq = 0;
};

// Shared by the channel, its reader task (which holds it weakly) and every
// cancellation handle.
struct ChannelShared {
    ChannelShared(std::unique_ptr<Socket> write_side, ChannelLimits limits, base::async::WatchReceiver<bool> stopping);

    framing::WriterSlot<Socket> writer;  // every request frame is written under its lock
    std::unique_ptr<Socket> write_side;  // what the slot writes to, until the teardown
    std::mutex pending_lock;
    std::map<std::int32_t, PendingReply> pending;
    std::mutex run_lock;
    std::optional<CurrentRun> current_run;
    std::mutex terminal_lock;
    std::optional<boost::json::value> terminal;  // the mount's own last word on the connection
    std::atomic<std::int32_t> sequence{1};
    std::atomic<bool> unavailable{false};
    std::atomic<bool> can_cancel{false};
    ChannelLimits limits;
    base::async::WatchReceiver<bool> stopping;
};

// The next sequence number, or "sequenceExhausted" once 2147483646 has been
// used (nothing is taken then).
Outcome<std::int32_t> take_sequence(ChannelShared& shared);

// One request (the payload's members with "version" 1, "seq" and "type") and
// the `result` of its reply, waited for at most `reply_limit` after the write.
base::async::Awaitable<Reply> exchange(std::shared_ptr<ChannelShared> shared, std::string type, std::int32_t seq,
                                       boost::json::value payload, base::async::Duration reply_limit);

// Who ended the transport: the broker (a fault it saw, a stop), with the
// mount still holding the session and settling it; or the mount, whose
// connection ended without its last word (a killed or failed mount), so
// that neither the outcome nor the cleanup on the host is known.
enum class TransportEnd { ByBroker, ByMount };

// Ends the transport (once; later calls change nothing) and fails every
// waiting request with "SQL transport closed; ..." or, when the mount ended
// it, "The Mount ended the SQL connection; ...".
base::async::Awaitable<void> teardown(std::shared_ptr<ChannelShared> shared, TransportEnd end = TransportEnd::ByBroker);

// Cancels the running statement; needs no lock of the channel's owner, so it
// runs beside the request it cancels.
class CancelHandle {
public:
    CancelHandle() = default;
    explicit CancelHandle(std::shared_ptr<ChannelShared> shared) : shared_(std::move(shared)) {}

    base::async::Awaitable<Reply> cancel(std::string operation_id) const;

private:
    std::shared_ptr<ChannelShared> shared_;
};

}  // namespace mount_sql::native::channel
