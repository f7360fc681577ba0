#pragma once
// The Locals of a CL frame: the debug server does not list a CL frame's
// variables, so their names come from the program's compiled CL metadata
// (the declarations of an OPM CL source, the dumped variables of an ILE CL
// module) and each value is read with one native monitor at a time, within
// the stop's 64 monitors. A Watch evaluation that arrives while a CL value
// read is in flight waits in a one-slot queue. Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::locals::cl {

inline constexpr std::uint32_t kIleClFrame = 0x60000;
inline constexpr std::uint32_t kOpmClFrame = 0x60001;
inline constexpr std::size_t kMaxMonitors = 64;

// The monitor read of one CL variable of the batch.
struct ClValueRead {
    base::async::TimePoint deadline{};
    std::int32_t request_seq = 0;
    std::string name;
    std::string view_identifier;
    std::int32_t frame_number = 0;
    std::uint32_t mode = 0;
    bool draining = false;
};

// A Watch evaluation waiting for a CL value read to end.
struct IdentifierRequest {
    base::async::TimePoint deadline{};
    boost::json::object request;
    std::int32_t frame_key = 0;
};

// The selected frame is a CL frame of another program than the one the
// session debugs (whose CL variable names are the only ones bound to it).
bool selected_frame_lacks_cl_metadata(const NativeRuntimeState& state);

// "&" and 1 to 10 characters (a letter or "#", "$", "@", "_" first, then
// also digits), in upper case.
bool is_cl_variable_name(std::string_view name);

// Starts the CL inspection of the selected frame for a `variables` request:
// an OPM CL frame's names are its compiled source's declarations and its
// first value read is queued at once; an ILE CL frame waits for the owner
// to read its module's names. Unsupported "compiled CL metadata is not
// bound to this caller program"; the errors of the frame lookup and of the
// compiled source.
Result<std::vector<boost::json::object>> prepare_cl_frame(NativeRuntimeState& state, std::int32_t request_seq,
                                                          const VariablesArguments& window);

// The module whose CL variable names the owner is to read, taken out of the
// batch that waits for them; none otherwise.
std::optional<std::string> take_metadata_request(NativeRuntimeState& state);

// The names read for the pending CL inspection (or why they could not be
// read): kept when they are CL variable names within the monitor capacity,
// else the inspection is answered as failed. Protocol "unexpected or
// duplicate CL metadata receipt".
Result<std::vector<boost::json::object>> apply_cl_metadata_receipt(NativeRuntimeState& state,
                                                                   Result<std::vector<std::string>> names);

// One step of the batch: the next value read queued, or the Locals answered
// once every name is read, or the inspection answered as failed when it
// cannot go on. Nothing while a value read is in flight.
Result<std::vector<boost::json::object>> start_cl_locals(NativeRuntimeState& state);

// Whether a 1511 receipt answers the CL value read.
bool receipt_matches_cl_read(const ClValueRead& read, std::uint32_t mode, std::uint32_t second,
                             const std::vector<protocol::VariableNode>& nodes, bool failure);

// The receipt of one CL value read: its node joins the batch. Protocol "CL
// value receipt omitted descriptor".
Result<std::vector<boost::json::object>> apply_cl_value_receipt(NativeRuntimeState& state, ClValueRead read,
                                                                const std::vector<protocol::VariableNode>& nodes,
                                                                bool failure);

// Defers a Watch evaluation of `name` that arrives while a CL value read is
// in flight: it is served once that read ends. Conflict "native identifier
// queue is busy or full" while one waits already, a read is being drained,
// or the stop's monitors are used up by other names.
Result<std::vector<boost::json::object>> queue_identifier_evaluation(NativeRuntimeState& state,
                                                                     const boost::json::object& request,
                                                                     std::string_view name);

// Ends the pending CL inspection with "CL variables could not be read at
// this stop." of `category`. Protocol "missing CL locals request".
Result<std::vector<boost::json::object>> answer_cl_locals(NativeRuntimeState& state, zezuz::ErrorCategory category);
}  // namespace zoredidaruv::debugger::dap::native::runtime::locals::cl
