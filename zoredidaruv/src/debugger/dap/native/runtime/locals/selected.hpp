#pragma once
// The Locals requests of a stop: the frame whose Locals are selected for
// inspection, the admission of a `variables` request on a Locals reference,
// the bounded queue of requests that wait for the one native Locals read at
// a time (eight at most, each with the 15-second deadline of its
// admission), and the start of the inspection that answers one of them:
// from the captured tree, after a native page read of an array, or after a
// native Locals read. Owner task only.

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::locals::selected {

// A frame whose Locals can be read, named as the debug server names it.
struct InspectionFrame {
    std::string view_identifier;
    std::string library;
    std::string program;
    std::uint32_t program_kind = 0;
    // The language code of the frame's compiled view.
    std::uint32_t kind = 0;
    std::int32_t frame_number = 0;
    std::int32_t frame_key = 0;
    std::string module;
};

// InvalidInput "stale, ambiguous or unsupported inspection frame",
// "inspection frame source is unavailable".
Result<InspectionFrame> resolve_inspection_frame(const NativeRuntimeState& state, std::int32_t frame_key);
// The same for the selected frame; InvalidInput "no Locals inspection frame is selected".
Result<InspectionFrame> selected_inspection_frame(const NativeRuntimeState& state);
// Selects the frame (resetting the Locals when the selection changes) with
// the reference it is inspected through.
Result<void> resolve_frame_source(NativeRuntimeState& state, std::int32_t frame_key, std::int32_t reference);
// Whether a Locals request for the frame must wait for other work.
bool locals_request_must_wait(const NativeRuntimeState& state, std::int32_t frame_key);

// The `variables` request on a Locals reference: answered now, queued, or
// served by a native read whose receipt answers it.
base::async::Awaitable<Result<std::vector<boost::json::object>>> admit_locals_request(
    NativeRuntimeState& state, std::int32_t request_seq, std::int32_t reference, const VariablesArguments& window);

// Serves the queue while inspections may start; expired, stale and
// unavailable entries are answered at once.
base::async::Awaitable<Result<std::vector<boost::json::object>>> handle_locals_request(NativeRuntimeState& state);

// Answers one request from the selected frame's Locals, or starts the native read it needs.
base::async::Awaitable<Result<std::vector<boost::json::object>>> inspect_locals(NativeRuntimeState& state,
                                                                              std::int32_t request_seq,
                                                                              std::int32_t reference,
                                                                              const VariablesArguments& window);

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals::selected
