#pragma once
// The answers of a Locals `variables` request: the page of the container
// wrapped as the DAP response, checked against the session's message limit
// before any reference is drawn, the new references then written in and
// recorded; the fixed error answers of Locals that exceed a budget or could
// not be read; and the application of a native Locals receipt to the read
// in flight. Owner task only.

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::locals {

// The `variables` response of a Locals container, or the budgeted error
// response when a budget is exceeded; other failures are errors.
Result<boost::json::object> render_variables_response(NativeRuntimeState& state, std::int32_t request_seq,
                                                      std::int32_t reference, const VariablesArguments& arguments);

// "Native locals exceed the response budget" (Data, shown to the user).
boost::json::object budgeted_variables_response(std::int32_t request_seq);
// "Local variables could not be read at this stop." (Data).
boost::json::object locals_unreadable_response(std::int32_t request_seq);
// "Local variables exceed the inspection limit." (Data).
boost::json::object locals_over_limit_response(std::int32_t request_seq);

// The answer to a page of array elements that is not the page asked for
// (another variable or bounds, missing or repeated elements), with what
// the reply showed; none when it is that page.
std::optional<boost::json::object> array_window_refusal(std::int32_t request_seq,
                                                        const protocol::VariablesEvent& event,
                                                        const ArrayWindowRequest& request);

// A Locals receipt (1508, in any of its three forms) for the read in flight.
Result<std::vector<boost::json::object>> apply_locals_receipt(NativeRuntimeState& state, protocol::NativeEvent event);

// Answers the read in flight from Locals read another way (a CL batch).
Result<std::vector<boost::json::object>> capture_locals(NativeRuntimeState& state, PendingLocalsInspection read,
                                                        std::vector<LocalsNode> nodes);

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals
