#pragma once
// The AI subsystem's service: resolves the paths every session needs,
// reports "ready", then reads the supervisor's control lines until "stop"
// or the end of its input. Agent pages reach it as routed messages with the
// actions "open", "frame" and "close"; each open connection is one session
// task (agent/session/connection.hpp), keyed by the message's source and id.
//
// At the stop every session is signalled and given `stop_wait` to end (its
// app server is ended as it goes); sessions still running then are torn
// down, which ends their app servers' process groups, before "stopped" is
// written. The supervisor's own stop budget is longer.

#include "desktop/src/subsystems/ai/agent/app_state.hpp"
#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"
#include "desktop/src/subsystems/ai/agent/session/connection.hpp"
#include "desktop/src/subsystems/protocol/control_input.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai {

// One item of standard input, as the reader hands it over.
struct ControlInput {
    enum class Kind { Line, End, ReadError };
    Kind kind = Kind::Line;
    std::string text;  // the line, or the read error's text
};

// Where the control lines come from (standard input in the program). After
// End or ReadError it is not asked again.
class ControlSource {
public:
    virtual ~ControlSource() = default;
    virtual base::async::Awaitable<ControlInput> next() = 0;
};

// Standard input through the subsystem programs' reader: lines over 32 MiB
// are dropped, a line that is not UTF-8 is a read error.
std::unique_ptr<ControlSource> standard_input_source();
using protocol::kMaxControlLine;

struct ServiceOptions {
    base::async::Clock* clock = nullptr;  // the steady clock when none
    agent::session::SessionLimits limits;
    base::async::Duration stop_wait = std::chrono::seconds(5);
    // The path resolution's inputs (the process's own when none).
    std::optional<agent::app_state::ResolveInputs> resolve;
};

base::async::Awaitable<base::Result<void>> run_ai_service(std::filesystem::path project_dir,
                                                          std::unique_ptr<ControlSource> input, ServiceOptions options);

// The `context` of an "open": four optional texts (text or null, each at
// most once) and the environment manager's artifact address; none when it
// is missing or invalid.
std::optional<agent::session::OpenContext> read_open_context(const mcp::json::Value* context);

}  // namespace quovanta::subsystems::ai
