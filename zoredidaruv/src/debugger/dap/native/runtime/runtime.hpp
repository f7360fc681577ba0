#pragma once
// The runtime of a stopped program: the queries every request handler shares
// (the verified stop, its thread, the open work), what is forgotten when the
// program runs again, the request dispatcher with the threads, stack and
// scopes answers and the single configuration release, the stop events that
// turn a context, a stack and a threads receipt into one verified stop, and
// the application of the debug server's replies (inventories, source pages,
// the program's end).
//
// A stop is believed only when three native answers agree: the context names
// a registered compiled view and a line in it, the stack holds exactly one
// frame there, and the one thread confirms the position. Every refusal is an
// error value; the owner answers a refused request and marks the engine
// failed on a refused event. Owner task only; nothing here locks or waits,
// except the round trips of control requests and of the configuration flush.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace zoredidaruv::debugger::dap::native::runtime {

// ---- the verified stop ----------------------------------------------------------------

// Conflict "native target is not at a verified stop" outside Stopped;
// Protocol "native stopped position is missing"; InvalidInput "current
// verified native frame is unavailable" when no frame is at the stop.
Result<const NativeFrame*> verified_stop_position(const NativeRuntimeState& state);
// The same without the frame.
Result<const ProgramViewRow*> stop_is_verified(const NativeRuntimeState& state);
// The request's threadId is the stopped thread's: Conflict "native thread
// identity is unavailable", InvalidInput "native debugger request arguments
// are required", "invalid native DAP reference", "unknown native threadId".
Result<void> require_thread_argument(const NativeRuntimeState& state, const boost::json::object& request);
Result<void> require_stack_thread(const NativeRuntimeState& state, const boost::json::object& request);
// Forgets the stop: frames, position, references, per-stop caches; keeps the
// thread, the breakpoints, a deferred control and the handles.
void clear_stop_state(NativeRuntimeState& state);
// Inspection or page work in flight.
bool has_open_work(const NativeRuntimeState& state);
// The part of it that reads the stop's values (an evaluation, an
// assignment, the Locals, a log message's value): what a stop that goes
// away leaves unanswerable.
bool has_open_stop_reads(const NativeRuntimeState& state);
// The earliest deadline of the open work and of the source read, or none.
std::optional<TimePoint> earliest_open_deadline(const NativeRuntimeState& state);

// A JSON integer from 1 to 2,147,483,647, else InvalidInput "invalid native DAP reference".
Result<std::int32_t> parse_dap_reference(const boost::json::value* value);
// The request's `arguments` object, else InvalidInput "native debugger request arguments are required".
Result<const boost::json::object*> require_arguments(const boost::json::object& request);

// ---- stack frames and Locals availability -------------------------------------------

enum class LocalsUnavailableReason : std::uint8_t {
    QueueFull,
    QueueExpired,
    ControlPending,
    StaleReference,
    CallerClMetadata,
    SelectorCollision,
    UnavailableSource,
    RecursiveActivation,
    UnavailableFrame,
};
std::string_view reason_code(LocalsUnavailableReason reason);

// The failed response of a Locals, scopes or watch request that cannot be
// served at this stop (showUser false).
boost::json::object locals_unavailable_response(std::int32_t request_seq, std::string_view command,
                                                LocalsUnavailableReason reason);
// Why a frame's Locals cannot be read, or none.
std::optional<LocalsUnavailableReason> frame_unavailable_reason(const NativeRuntimeState& state, std::int32_t frame_id);
// The frame's Locals scope reference at this stop, drawn once.
Result<std::int32_t> frame_scope_reference(NativeRuntimeState& state, std::int32_t frame_id);
// The stop frame when its id is `frame_id`, else InvalidInput "stale, foreign
// or unsupported native frameId".
Result<const NativeFrame*> frame_by_id(const NativeRuntimeState& state, std::int32_t frame_id);

// ---- requests -----------------------------------------------------------------------------

// The answer when a logpoint or hit-count stop is held: `pause` answered,
// everything else refused; none when no stop is held.
std::optional<Result<Messages>> guard_logpoint_processing(NativeRuntimeState& state, const boost::json::object& request);

// The runtime's answer to a request, or none for a command it does not serve.
base::async::Awaitable<Result<std::optional<Messages>>> dispatch_request(NativeRuntimeState& state,
                                                                        const boost::json::object& request);

Result<boost::json::object> answer_threads(NativeRuntimeState& state, const boost::json::object& request);
Result<boost::json::object> answer_stack_trace(NativeRuntimeState& state, const boost::json::object& request);
Result<boost::json::object> answer_scopes(NativeRuntimeState& state, const boost::json::object& request);

// ---- configuration ----------------------------------------------------------------------

// {category, origin "engine", phase, pendingBreakpoints, blockedBreakpoints,
// tainted} and the diagnostic details, every value a text.
boost::json::object startup_state_diagnostics(const NativeRuntimeState& state, zezuz::ErrorCategory category);
// The one release of the target: the configurationDone response, and the
// native release queued (509 for an existing job, 507 {3, 0} for a launch).
Result<boost::json::object> release_configuration(NativeRuntimeState& state, std::int32_t request_seq);
// Answers a configurationDone held back behind breakpoint work once it settled.
Result<void> answer_configuration_done(NativeRuntimeState& state, Messages& messages);

// ---- stop events and replies ---------------------------------------------------------

// The DAP frames of a stack receipt, each with a fresh frame id (the rows'
// texts moved into them).
Result<std::vector<NativeFrame>> number_stack_frames(std::vector<protocol::StackRow> rows);
// Announces the stop or holds it for its log message or hit count.
Result<Messages> settle_breakpoint_stop(NativeRuntimeState& state, boost::json::object stopped_event);
// The console output of a log message.
boost::json::object logpoint_output(std::string_view text);
// Resumes a breakpoint stop the client does not see.
void resume_after_hit(NativeRuntimeState& state);
// Reads the next variable of the held log message, or prints it and resumes.
Result<Messages> advance_logpoint(NativeRuntimeState& state);
// A variable's value for the held log message.
Result<Messages> apply_logpoint_value(NativeRuntimeState& state, const protocol::MonitorsEvent& event);
// The events of the stop sequence; none for an event the runtime does not expect.
Result<std::optional<Messages>> apply_stop_event(NativeRuntimeState& state, protocol::NativeEvent event);
// Every native event of a started session.
Result<Messages> apply_native_reply(NativeRuntimeState& state, protocol::NativeEvent event);

}  // namespace zoredidaruv::debugger::dap::native::runtime
