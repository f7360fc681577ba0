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

#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/behavior.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/mounted.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/evaluated.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/full_value.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/cl.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"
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
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {

using base::async::TimePoint;
using protocol::ProgramViewRow;
using Messages = std::vector<boost::json::object>;

// One message moved into a list (a braced list would copy it, with every row
// of a page).
inline Messages one_message(boost::json::object message) {
    Messages messages;
    messages.push_back(std::move(message));
    return messages;
}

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

// By sourceReference, then native line.
using BreakpointsBySource = breakpoints::RegisteredBySource;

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

// A source page whose request was written and whose receipt may still come.
struct SentPage {
    protocol::ProgramViewRow view;
    std::int32_t first = 0;
    std::int32_t last = 0;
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
    // The deadline-bearing slots.
    std::optional<PendingOperation> configuration_release;
    std::optional<InitialStopLocation> initial_stop;
    // The breakpoints the debug server holds (condition and DAP id), and
    // the points it may hold without a request behind them.
    BreakpointsBySource breakpoints;
    breakpoints::BlockedBySource blocked_breakpoints;
};

// The one native evaluation in flight: a hover, Watch or console read, an
// assignment, or a CL variable's value.
using PendingEvaluation = std::variant<EvaluationRead, assignment::PendingAssignment, locals::cl::ClValueRead>;

// The read-only inspections whose slot dies for the rest of a stop when
// their deadline passes.
enum class InspectionKind : std::uint8_t { Locals = 1, Evaluation = 2, EvaluatedRead = 4 };

// A read-only inspection whose request was answered when its deadline
// passed: its late receipt is recognised and dropped.
using ExpiredInspection = std::variant<locals::PendingLocalsInspection, EvaluatedRead, EvaluationRead,
                                       locals::cl::ClValueRead, assignment::PendingAssignment>;

struct NativeRuntimeState;

// The runtime's own handling, built with the runtime.
class RuntimeBehaviour {
public:
    virtual ~RuntimeBehaviour() = default;
    // While a logpoint or hit-count breakpoint is processed: every request
    // but `pause` refused, `pause` answered; nothing otherwise.
    virtual std::optional<Result<Messages>> guard_logpoint_processing(NativeRuntimeState& state,
                                                                      const boost::json::object& request) = 0;
    // The runtime's answer to a request, or nothing when it does not handle it.
    virtual base::async::Awaitable<Result<std::optional<Messages>>> handle_request(
        NativeRuntimeState& state, const boost::json::object& request) = 0;
    // Completes a setBreakpoints answer on a mounted source.
    virtual Result<Messages> answer_set_breakpoints(NativeRuntimeState& state, Messages messages) = 0;
    // The native request of the next page of the pending source read.
    virtual Result<std::vector<std::uint8_t>> build_page_request(const NativeRuntimeState& state) = 0;
    // The DAP response to `request` with `body`, within the session's bounds.
    virtual Result<boost::json::object> response_envelope(const NativeRuntimeState& state,
                                                          const boost::json::object& request,
                                                          boost::json::object body) = 0;
    // Diagnostics the runtime adds about its pending or finished assignment.
    virtual boost::json::object pending_assignment_diagnostics(const NativeRuntimeState& state,
                                                               const std::vector<protocol::VariableNode>* nodes,
                                                               const protocol::NativeEventMessage* message) = 0;
    virtual boost::json::object console_diagnostics(const NativeRuntimeState& state) = 0;
    virtual boost::json::object assignment_diagnostics_record(const NativeRuntimeState& state,
                                                              const protocol::VariableModifiedEvent& event) = 0;
    virtual boost::json::object array_reply_diagnostics(const NativeRuntimeState& state,
                                                        const protocol::VariablesEvent& event) = 0;
};

// One frame of the verified stop, innermost first, with its DAP frame id.
struct NativeFrame {
    std::string view_name;
    std::string library;
    std::string program;
    std::string module;
    std::string procedure;
    std::uint32_t program_kind = 0;
    // Below 1 when the server knows no line.
    std::int32_t line = 0;
    std::uint32_t language = 0;
    std::int32_t id = 0;
};

// The one thread of the debugged job, with the DAP threadId it keeps for
// the whole session.
struct StoppedThread {
    std::string identity;
    std::int32_t id = 0;
};

// A control request parked behind open work: replayed once the work is
// done, refused after the deadline it inherited or when the stop changed.
struct DeferredControl {
    TimePoint deadline;
    // {seq, type, command, arguments: {threadId}}, validated.
    boost::json::object request;
    std::int32_t frame_id = 0;
};

// A native request queued for the owner to write after the current step.
struct OutgoingRequest {
    std::uint32_t kind = 0;
    server::channel::CommandKind command_kind = server::channel::CommandKind::Inspection;
    std::vector<std::uint8_t> payload;
};

// A breakpoint stop held while its log message or hit count is processed.
struct RetainedBreakpointStop {
    // The log message whose variables are read one at a time.
    breakpoints::LogTemplate log_template;
    std::string output;
    TimePoint deadline;
    boost::json::object stopped_event;
    std::uint64_t next_part = 0;
    std::int32_t frame_id = 0;
    bool log = false;
    bool pause_requested = false;
};

// The program a step may return into, whose views an attach registers.
struct CallerTarget {
    std::string library;
    std::string program;
    std::uint8_t kind = 0;
    friend bool operator==(const CallerTarget&, const CallerTarget&) = default;
};

// The initial breakpoints of an attach the cleanup still has to remove.
struct AttachBreakpointCleanup {
    struct Removal {
        std::string view_name;
        std::int32_t line = 0;
        std::string module;
    };
    std::optional<Removal> removal_in_flight;
    // (view name, line) -> module.
    std::map<std::pair<std::string, std::int32_t>, std::string> remaining;
    std::optional<TimePoint> deadline;
};


// The runtime's native part as it stood when the session ended, moved out
// for the cleanup: late receipts of the work that was in flight then are
// absorbed while the cleanup waits for its own answers, nothing else.
struct RetainedRuntime {
    // Phase, flags, identifiers and counters as they were; no work in flight.
    NativeRuntimePart native;
    std::optional<std::string> main_view_id;
    std::optional<SentPage> sent_page;
    std::optional<ProgramViewRow> stop_position;
    std::int32_t stop_line = 0;
    std::optional<StoppedThread> thread;
    // 1 or 0 by the saved receipt deadline when no start-up answer is owed;
    // the halt marker plus 1 while it is.
    std::uint64_t mode = 0;
    bool not_stopped = false;
    bool stack_pending = false;
    bool threads_pending = false;
    bool answer_owed_without_sources = false;
    // The receipts of reads and writes that were in flight (event kinds):
    // each is dropped once when it comes.
    std::vector<protocol::NativeEventKind> late_receipts;
};

struct NativeRuntimeState {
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

    // The clock of every deadline and the session's shutdown, the
    // cancellation of every round trip; set by the owner before the first
    // request or event.
    base::async::Clock* clock = nullptr;
    std::optional<CancellationReceiver> shutdown;
    // The byte limit of every DAP response the runtime builds.
    std::uint64_t message_limit = 0;
    double data_version = 0;
    std::array<bool, 3> client_capabilities{};
    std::optional<std::map<std::string, std::string>> diagnostic_details;

    // The verified stop (forgotten on resume, but the thread).
    std::vector<NativeFrame> frames;
    std::optional<ProgramViewRow> stop_position;
    std::string stop_reason;
    std::int32_t stop_reference = 0;
    std::int32_t stop_line = 0;
    bool plain_breakpoint_stop = false;
    std::optional<StoppedThread> stopped_thread;
    std::string thread_name;
    std::optional<TimePoint> stop_deadline;
    // A threads receipt that came before the stack receipt it follows (the
    // two requests leave together); applied once the stack is accepted.
    std::optional<protocol::ThreadsEvent> early_threads;
    std::optional<CallerTarget> step_caller_target;
    std::optional<std::int32_t> evaluated_scope_reference;

    // Variables, evaluations and assignments at the stop.
    locals::LocalsSelection locals_selection;
    std::optional<PendingEvaluation> pending_evaluation;
    std::optional<locals::cl::IdentifierRequest> identifier_queue;
    // The names registered as monitors at this stop (evaluations and CL
    // variables), by (view, frame number, name): a CL frame's Locals keep
    // them within 64, and read a name registered before with a refresh.
    std::set<std::tuple<std::string, std::int32_t, std::string>> registered_monitors;
    EvaluatedInspection evaluated_inspection;
    // The result tree of each expression evaluated at this stop.
    std::map<std::string, protocol::VariableNode> watch_roots;
    std::map<std::int32_t, WatchRootPath> watch_references;
    // The values read in full through their full-value references.
    std::map<std::int32_t, full_value::CapturedValue> full_values;
    std::vector<ExpiredInspection> expired_inspections;
    // Inspection kinds whose deadline passed at this stop (bits of InspectionKind).
    std::uint8_t dead_inspections = 0;

    // Breakpoints.
    std::optional<breakpoints::BreakpointWriteTransaction> breakpoint_write;
    std::map<std::int32_t, std::map<std::int32_t, std::int32_t>> breakpoint_remap;
    breakpoints::BehaviorsBySource breakpoint_behaviors;
    std::optional<std::map<std::string, std::string>> breakpoint_diagnostics;
    bool tainted = false;
    // Who owns each compiled source's breakpoints; the request seq of a
    // write whose source was addressed again while the write was out.
    std::map<std::int32_t, breakpoints::mounted::BreakpointOwner> breakpoint_owners;
    std::map<std::int32_t, std::int32_t> superseded_breakpoint_requests;
    // The one mounted request admitted and not carried out, the view whose
    // text is read for it, and the answers still to complete by request seq.
    std::optional<breakpoints::mounted::DeferredReplacement> deferred_breakpoint_replacement;
    std::optional<std::int32_t> mounted_page_pending;
    std::map<std::int32_t, breakpoints::mounted::MountedRequestEntry> mounted_requests;

    // Held and queued work.
    std::optional<DeferredControl> pending_control;
    std::optional<RetainedBreakpointStop> retained_breakpoint_stop;
    std::deque<OutgoingRequest> outbox;
    std::optional<std::int32_t> deferred_configuration_done;
    bool views_requested = false;
    std::optional<TimePoint> inventory_deadline;
    // The OPM preview read of the main view is in flight (its reference).
    std::optional<std::int32_t> opm_preview_pending;
    bool program_completed = false;
    std::uint8_t failure_flags = 0;

    // The end of the session.
    std::uint8_t cleanup_stage = 0;
    std::uint8_t target_ended = 0;
    std::optional<zezuz::ErrorCategory> cleanup_outcome;
    std::optional<TimePoint> cleanup_deadline;
    // A launched target may be reclaimed although its start was admitted.
    bool reclamation_permitted = false;
    cleanup::native::NativeCleanupReport cleanup_report;
    std::optional<AttachBreakpointCleanup> initial_attach_breakpoints;
    std::optional<RetainedRuntime> retained_runtime;
};

// The earliest deadline of the deadline-bearing slots, or nothing.
std::optional<TimePoint> earliest_pending_deadline(const NativeRuntimeState& state);

// The earliest of the pending deadlines and the source-page and start-up
// receipt deadlines: what the owner waits for the native answers until.
std::optional<TimePoint> earliest_receipt_deadline(const NativeRuntimeState& state);

// The earliest deadline of a request waiting in a queue (the Locals queue,
// the identifier queue): when the owner answers it as expired.
std::optional<TimePoint> earliest_queue_deadline(const NativeRuntimeState& state);

// The deadline of the evaluation in flight.
TimePoint evaluation_deadline(const PendingEvaluation& evaluation);

}  // namespace zoredidaruv::debugger::dap::native::runtime
