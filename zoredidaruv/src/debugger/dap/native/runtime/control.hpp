#pragma once
// Execution control of a stopped program: continue, next, stepIn, stepOut
// and pause. A control request is checked against the phase, the thread and
// the settled breakpoint state; while inspection work is open it is parked
// (one at a time, with the deadline of the work it waits for, replayed by the
// owner when the work is done); otherwise the stop is forgotten, the phase
// moves on and one native request is written. Its response and the
// `continued` event come once the request was written; the stop that
// follows arrives as native events.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace zoredidaruv::debugger::dap::native::runtime::control {

// continue, next, stepIn, stepOut, pause.
bool is_control_command(std::string_view command);

// The answer to a control request: the messages once the native request was
// written, or nothing yet (parked).
base::async::Awaitable<Result<Messages>> answer_control(NativeRuntimeState& state, const boost::json::object& request);

// Parks the request: Conflict "native control is already pending", the stop
// check's error, Protocol "pending inspection lacks its original deadline".
Result<void> handle_control_request(NativeRuntimeState& state, const boost::json::object& request);

// {consoleLocalsPending, consoleEvaluationPending, consoleControlDeferred,
// consoleBreakpointsPending, consoleFrameVerified}.
boost::json::object console_state_flags(const NativeRuntimeState& state);

// The fixed-shape messages of a step, each as its value (without `seq`)
// and written where it is made (message::WrittenMessageWriter: the same
// bytes once numbered); the written forms are none when a text is not
// UTF-8, and the step's response also for a `request_seq` out of its range.
// The response to next, stepIn or stepOut (an empty body; its value is
// the general success response's).
std::optional<boost::json::object> written_step_response(std::int32_t request_seq, std::string_view command,
                                                         boost::json::storage_ptr storage = {});
// `continued` for all threads of the thread `thread_id`.
boost::json::object continued_value(std::int32_t thread_id, boost::json::storage_ptr storage = {});
std::optional<boost::json::object> written_continued(std::int32_t thread_id, boost::json::storage_ptr storage = {});
// `stopped` with `reason` for all threads of the thread `thread_id` (no
// breakpoint ids).
boost::json::object stopped_value(std::string_view reason, std::int32_t thread_id,
                                  boost::json::storage_ptr storage = {});
std::optional<boost::json::object> written_stopped(std::string_view reason, std::int32_t thread_id,
                                                   boost::json::storage_ptr storage = {});

// The step payload: the step kind and the view name (empty for into and out).
Result<std::vector<std::uint8_t>> step_payload(std::uint32_t step_kind, std::string_view view_name);

}  // namespace zoredidaruv::debugger::dap::native::runtime::control
