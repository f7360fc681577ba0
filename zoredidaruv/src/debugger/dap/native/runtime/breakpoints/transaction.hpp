#pragma once
// Line breakpoints on the compiled SOURCE views of the debugged program: the
// request of an editor is compared with what the debug server holds, the
// removals and additions that bring the server there are written one at a
// time as one transaction, every receipt is verified against the write it
// answers, and the one `setBreakpoints` response follows the last receipt.
// A receipt that does not confirm its write keeps the line as a blocked
// point and, unless the server's own error explains it, taints the session.
// Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/behavior.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

inline constexpr std::size_t kMaxRequestedBreakpoints = 128;
inline constexpr std::uint32_t kAddBreakpoint = 1;
inline constexpr std::uint32_t kRemoveBreakpoint = 2;
inline constexpr std::uint32_t kBreakpointRequest = 506;

// By source, native line: the condition of a point the server may hold
// without a request behind it.
using BlockedBySource = std::map<std::int32_t, std::map<std::int32_t, std::string>>;
using RegisteredBySource = std::map<std::int32_t, RegisteredLines>;

struct NativeBreakpointWrite {
    std::string condition;
    std::uint32_t native_line = 0;
    std::optional<std::int32_t> replaced_id;
    std::optional<std::int32_t> requested_line;
    std::uint32_t operation = kAddBreakpoint;
    // 0 created, 1 checked just before it leaves, 2 written.
    std::uint8_t transmission = 0;
};

using ConditionsList = std::vector<std::pair<std::string, std::int32_t>>;

struct BreakpointWriteTransaction {
    protocol::ProgramViewRow view;
    ConditionsList conditions;
    std::deque<NativeBreakpointWrite> queued;
    NativeBreakpointWrite in_flight;
    base::async::TimePoint deadline{};
    std::map<std::int32_t, BreakpointBehavior> behaviors;
    std::map<std::int32_t, std::int32_t> line_map;
    // The refusal text of each requested line the server did not place.
    std::map<std::int32_t, std::string> refused;
    std::int32_t request_seq = 0;
    std::int32_t source = 0;
};

// `setBreakpoints` on a compiled SOURCE view: the one answer at once, or
// nothing while the transaction's first write is out.
// A source without a compiled binding is answered unverified.
base::async::Awaitable<Result<std::vector<boost::json::object>>> set_breakpoints(NativeRuntimeState& state,
                                                                                 const boost::json::object& request);
// A breakpoints receipt (1505) of the transaction in flight.
Result<std::vector<boost::json::object>> apply_breakpoint_update(NativeRuntimeState& state,
                                                                 const protocol::BreakpointsEvent& receipt);
// The write about to leave is the transaction's write in flight, byte for byte.
Result<void> verify_breakpoint_write(NativeRuntimeState& state, std::span<const std::uint8_t> payload);

// Unverified answers with one message for the lines.
std::vector<boost::json::object> answer_with_message(const std::vector<std::int32_t>& lines, std::string_view message);
std::vector<std::int32_t> lines_of(const ConditionsList& conditions);

inline constexpr std::string_view kUnboundMessage =
    "No current-session compiled-source binding exists for this request; reopen the source from this debug session";
inline constexpr std::string_view kUnsupportedMessage =
    "Unsupported breakpoint request; clear registered breakpoints before resuming";
inline constexpr std::string_view kTextUnavailableMessage =
    "Source text is unavailable for this breakpoint; clear this source's breakpoints before resuming.";

// Breakpoints change while the program is configured or stopped, and while
// an attached job runs once it has been released.
bool breakpoint_updates_allowed(const NativeRuntimeState& state);
// Retains a source: its registered points are copied into its blocked
// points (a blocked text already there is kept); the registered points stay.
void regroup_entries(NativeRuntimeState& state, std::int32_t source);
// The source holds no registered or blocked point, no write of it is in
// flight and the session's breakpoints are trusted.
bool breakpoint_entry_state(const NativeRuntimeState& state, std::int32_t source);
// Releases the source's owner (and a supersession record) when the source
// is free of breakpoint state; nothing otherwise.
void pending_entry(NativeRuntimeState& state, std::int32_t source);

inline constexpr std::string_view kRejectedMessage =
    "Native breakpoint update was rejected; clear breakpoints before resuming, or Stop and restart if clearing fails";

inline constexpr std::string_view kSupersededMessage =
    "A newer editor request superseded this replacement; clear the retained native points before resuming.";

// What the behaviour of the breakpoint at a stop decides (Stop when none is kept).
HitOutcome record_stop_hit(NativeRuntimeState& state, std::int32_t source, std::int32_t line, const LogTemplate** log);

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
