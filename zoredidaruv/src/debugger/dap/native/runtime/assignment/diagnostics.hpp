#pragma once
// What an assignment's failure compared, as the facts of its DAP error and
// of the session's status: the host message of the reply, the assignment's
// stage and whether its write left, the reply's shape, and how the one
// variable read back matches the target that was written. Every builder
// is pure and answers an object whose keys are in ascending byte order;
// merging keeps one entry per key, the later value replacing the earlier.

#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::assignment::diagnostics {

using Nodes = std::vector<protocol::VariableNode>;

// The channel's variable change counters: the last change handed to its
// writer and the last one written.
struct ChangeSequences {
    std::uint64_t handed_over = 0;
    std::uint64_t written = 0;
};

// The channel's counters now (none without a channel).
ChangeSequences change_sequences(const NativeRuntimeState& state);

// Whether both are CL names (one optional "&", then 1 to 128 characters:
// an ASCII letter or "#", "$", "@", "_" first, then those or digits) equal
// without their "&" under ASCII case folding.
bool cl_names_equivalent(std::string_view a, std::string_view b);

boost::json::object assignment_message_diagnostics(const Nodes& nodes, const protocol::NativeEventMessage* message);
boost::json::object assignment_stage_diagnostics(const PendingAssignment& assignment, bool read_unverified,
                                                 const Nodes& nodes, const protocol::NativeEventMessage* message,
                                                 ChangeSequences sequences);
// The stage diagnostics with the channel's counters read now, or, with no
// assignment pending, the message diagnostics and `assignmentPending` false.
boost::json::object pending_assignment_diagnostics(const NativeRuntimeState& state, const Nodes& nodes,
                                                   const protocol::NativeEventMessage* message);
boost::json::object assignment_reply_diagnostics(RuntimePhase phase, std::int32_t panel, std::int32_t mask,
                                                 const Nodes& nodes);
// Only in the stage `change`.
std::optional<boost::json::object> target_match_diagnostics(const PendingAssignment& assignment, const Nodes& nodes);
boost::json::object pending_reply_diagnostics(const NativeRuntimeState& state, const PendingAssignment& assignment,
                                              std::int32_t panel, std::int32_t mask, const Nodes& nodes);
boost::json::object assignment_diagnostics_record(const NativeRuntimeState& state, std::int32_t panel,
                                                  std::int32_t mask, const Nodes& nodes,
                                                  const protocol::NativeEventMessage* message);

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment::diagnostics
