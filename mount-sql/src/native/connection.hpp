#pragma once
// One open SQL connection of the broker on a mount's SQL-MCP pipe and what
// the dispatcher does with it: run one SQL text, commit, roll back, read the
// transaction state (`submit`), end it with the mount's cleanup report
// (`close`) and describe it (`describe_state`, the connection's facts).
//
// The connection's state object is the mount's acknowledgement of "open";
// later results keep its context and transaction current, so each run is
// stamped with the context the last one left.

#include "base/async/core.hpp"
#include "base/async/task.hpp"
#include "mount-sql/src/native/channel.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mount_sql::native {

// What `submit` sends.
struct NativeRequest {
    enum class Kind { Run, Commit, Rollback, TransactionState };
    Kind kind = Kind::TransactionState;
    std::string sql;         // Run only, passed unchanged
    std::string request_id;  // Run only: the operation's id, lower-case hyphenated
};

class NativeSqlChannel {
public:
    NativeSqlChannel(std::shared_ptr<channel::ChannelShared> shared, base::async::JoinHandle<void> reader,
                     uuid::Uuid document_id);
    ~NativeSqlChannel();
    NativeSqlChannel(const NativeSqlChannel&) = delete;
    NativeSqlChannel& operator=(const NativeSqlChannel&) = delete;

    std::shared_ptr<channel::ChannelShared> shared;
    std::optional<base::async::JoinHandle<void>> reader;
    uuid::Uuid document_id;
    std::uint32_t execution_version = 1;
    // The acknowledgement of "open" (null until it was accepted), kept
    // current by `submit`; read by `describe_state` under its own lock.
    mutable std::mutex state_lock;
    boost::json::value state;
};

}  // namespace mount_sql::native

namespace mount_sql::native::connection {

// Where the selection that covers all of `text` ends: zero-based line (LF
// splits; CR is an ordinary character) and UTF-16 column.
struct TextEnd {
    std::uint64_t line = 0;
    std::uint64_t character = 0;
};
TextEnd text_end(std::string_view text);

// The request a `Run` becomes for `seq`: the snapshot with the channel's
// execution version, document id and context.
boost::json::value run_payload(const NativeSqlChannel& channel, const NativeRequest& run, std::int32_t seq);

// A context of 1-256 byte texts without NUL (`contextId`, `contextRevision`).
bool valid_context(const boost::json::value& value);

base::async::Awaitable<Outcome<boost::json::value>> submit(NativeSqlChannel& channel, NativeRequest request);
base::async::Awaitable<Outcome<boost::json::value>> close(NativeSqlChannel& channel);
// A copy of the state object with "unavailable" and
// "canCancelCurrentOperation" set from the channel's flags.
boost::json::value describe_state(const NativeSqlChannel& channel);
channel::CancelHandle cancel_handle(const NativeSqlChannel& channel);

}  // namespace mount_sql::native::connection
