#pragma once
// The runtime state of a started native session as the session owner, its
// start-ups, its request routing, its diagnostics and its attach cleanup
// read and set it: the phase of the target, the work in flight with its
// deadlines, the held breakpoints, the compiled sources, the owed start-up
// answer and the receipt deadlines the owner's wait step watches.
//
// The runtime's own handling of requests and events (answering what it
// knows, the assignment and array diagnostics, the page requests of a source
// read) is reached through RuntimeBehaviour; the native engine made from
// the Started receipt and the building of this state are NativeRuntimeServices.
// Only the session's owner task touches the state: no locks.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/sources.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/server/channel/channel.hpp"
#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {

using base::async::TimePoint;
using protocol::ProgramViewRow;
using Messages = std::vector<boost::json::object>;

enum class RuntimePhase : std::uint8_t {
    Configuring = 0,
    AwaitEntry = 1,
    AwaitContext = 2,
    AwaitStack = 3,
    AwaitThreads = 4,
    Stopped = 5,
    Running = 6,
    Completed = 7,
};

// "Configuring", ... "Completed".
std::string_view phase_name(RuntimePhase phase);

// Work the runtime waits on, with the deadline it carries, if any.
struct PendingOperation {
    std::optional<TimePoint> deadline;
};

// A native read in flight; `unverified` once its receipt is in doubt.
struct ReadReceipt {
    std::optional<TimePoint> deadline;
    bool unverified = false;
};

// A breakpoint the session holds on the host; the record begins with its text.
struct HeldBreakpoint {
    std::string text;
};
// By sourceReference, then line.
using BreakpointsBySource = std::map<std::int32_t, std::map<std::int32_t, HeldBreakpoint>>;

// Where the program stopped first.
struct InitialStopLocation {
    ProgramViewRow view;
    std::int32_t source_reference = 0;
    std::string text;
    std::array<std::uint32_t, 5> numbers{};
    // 1 or 2 for a location the attach cleanup may release from.
    std::uint32_t stop_kind = 0;
    std::uint8_t flag = 0;
    std::optional<TimePoint> deadline;
};

// A request for a CL identifier's value, queued until the locals come.
struct DeferredIdentifierRequest {
    boost::json::object request;
    TimePoint deadline;
};

// The native part of the runtime: phase, flags and every piece of work in
// flight. The attach cleanup takes it out whole.
struct NativeRuntimePart {
    RuntimePhase phase = RuntimePhase::Configuring;
    bool stopping = false;
    bool engine_failed = false;
    // The start-up halt of an existing job was verified (the configuration
    // release needs it), with the marker byte set at the same time.
    bool halt_verified = false;
    std::uint8_t halt_marker = 0;
    bool initial_halt_seen = false;
    // A native breakpoint receipt matched a held breakpoint.
    bool breakpoint_receipt = false;
    bool inventory_requested = false;
    // A variable change waits for its inspection.
    std::optional<PendingOperation> variable_change_inspection;
    // The inspection a native control request waits for.
    std::optional<PendingOperation> current_inspection;
    // The deadline-bearing slots.
    std::optional<PendingOperation> configuration_release;
    std::array<std::optional<ReadReceipt>, 3> read_receipts;
    std::optional<PendingOperation> cl_locals_inspection;
    std::optional<InitialStopLocation> initial_stop;
    std::array<std::optional<PendingOperation>, 2> further_operations;
    std::deque<DeferredIdentifierRequest> deferred_identifiers;
    BreakpointsBySource held_breakpoints;
    BreakpointsBySource blocked_breakpoints;
};

struct RuntimeState;

// The runtime's own handling, built with the runtime.
class RuntimeBehaviour {
public:
    virtual ~RuntimeBehaviour() = default;
    // While a logpoint or hit-count breakpoint is processed: every request
    // but `pause` refused, `pause` answered; nothing otherwise.
    virtual std::optional<Result<Messages>> guard_logpoint_processing(RuntimeState& state,
                                                                      const boost::json::object& request) = 0;
    // The runtime's answer to a request, or nothing when it does not handle it.
    virtual base::async::Awaitable<Result<std::optional<Messages>>> handle_request(
        RuntimeState& state, const boost::json::object& request) = 0;
    // Completes a setBreakpoints answer on a mounted source.
    virtual Result<Messages> answer_set_breakpoints(RuntimeState& state, Messages messages) = 0;
    // The native request of the next page of the pending source read.
    virtual Result<std::vector<std::uint8_t>> build_page_request(const RuntimeState& state) = 0;
    // The DAP response to `request` with `body`, within the session's bounds.
    virtual Result<boost::json::object> response_envelope(const RuntimeState& state,
                                                          const boost::json::object& request,
                                                          boost::json::object body) = 0;
    // Diagnostics the runtime adds about its pending or finished assignment.
    virtual boost::json::object pending_assignment_diagnostics(const RuntimeState& state,
                                                               const std::vector<protocol::VariableNode>* nodes,
                                                               const protocol::NativeEventMessage* message) = 0;
    virtual boost::json::object console_diagnostics(const RuntimeState& state) = 0;
    virtual boost::json::object assignment_diagnostics_record(const RuntimeState& state,
                                                              const protocol::VariableModifiedEvent& event) = 0;
    virtual boost::json::object array_reply_diagnostics(const RuntimeState& state,
                                                        const protocol::VariablesEvent& event) = 0;
};

struct RuntimeState {
    NativeRuntimePart native;
    sources::CompiledSources sources;
    std::optional<ProgramViewRow> main_view;
    // The request sequence of the client's launch or attach, until answered.
    std::optional<std::int64_t> owed_startup_answer;
    std::optional<std::string> requested_module;
    std::optional<TimePoint> startup_receipt_deadline;
    std::optional<TimePoint> saved_startup_receipt_deadline;
    std::optional<TimePoint> source_page_receipt_deadline;
    // The request sequence of a `source` request waiting for its pages.
    std::optional<std::int64_t> pending_source_request;
    // The started program's job, number/user/name.
    std::string target_job;
    // Shared with the DAP session and the channel's tasks.
    server::channel::SharedChannelState channel_state;
    // The native channel of the debug server, the controller of its events.
    std::optional<server::channel::NativeChannel> channel;
    std::shared_ptr<RuntimeBehaviour> behaviour;
};

// The earliest deadline of the deadline-bearing slots, or nothing.
std::optional<TimePoint> earliest_pending_deadline(const RuntimeState& state);

// The earliest of the pending deadlines and the source-page and start-up
// receipt deadlines: what the owner waits for the native answers until.
std::optional<TimePoint> earliest_receipt_deadline(const RuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native::runtime
