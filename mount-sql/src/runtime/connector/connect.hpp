#pragma once
// The connector's one attempt at the running broker: the runtime folder must
// be private to the user, its `broker.json` a plain file of at most 64 KiB
// naming version 1, a process and the endpoint its instance id maps to; the
// endpoint's server must be that process of the same user; the handshake binds
// the connection to that instance; then the relay runs. Every check fails
// closed, nothing is retried, no other folder or endpoint is tried, no broker
// is started.

#include "mount-sql/src/runtime/lifecycle/descriptor.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <chrono>
#include <string>

namespace mount_sql::runtime::connector {

// The one strict reader of `broker.json`, shared with the broker.
using lifecycle::read_descriptor;

// How long the broker may take to answer the handshake.
inline constexpr std::chrono::seconds HANDSHAKE_BUDGET{5};

// The agent's side (descriptors the relay reads and writes; they must be
// pollable: pipes, sockets or terminals; the caller keeps its own) and the
// time budgets.
struct AgentSide {
    int input_fd = 0;
    int output_fd = 1;
    base::async::Clock* clock = nullptr;  // the steady clock when null
    base::async::Duration handshake = HANDSHAKE_BUDGET;
    base::async::Duration drain = std::chrono::seconds(30);
};

// Success when the relay ended cleanly; otherwise the first failure: the
// folder's, "Expected a regular local file", "Broker descriptor exceeds
// limit", the reader's, "Unsupported broker descriptor", "Invalid broker
// endpoint", the connect's, "Pipe process identity mismatch", "Pipe peer
// belongs to another user", "deadline has elapsed", "Broker closed during
// handshake", a frame error, "Broker instance changed", or the relay's.
base::async::Awaitable<base::Result<void>> connect_and_forward(std::string runtime_dir, AgentSide agent);

}  // namespace mount_sql::runtime::connector
