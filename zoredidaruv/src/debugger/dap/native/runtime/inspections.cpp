/*
 * Tracks inspection reads sent to the debug server until their receipts arrive, and makes sure the
 * client is answered when they do not. When a deadline passes, expire_overdue_inspections answers
 * the request and moves the read to expired_inspections. A late event is then matched there by its
 * kind in drop_expired_receipt, so that it is not taken for the answer to a newer read. The same
 * state also serves clearing the retained values, failing open requests with a connection error,
 * and listing the event kinds still expected.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/writes.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include <algorithm>
#include <set>

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

// The receipts of expired reads kept for recognition; older ones are
// forgotten (the host answers in order, so they are long past).
constexpr std::size_t kMaxExpired = 16;

// The pending types do not share one flag: those with a draining member use it and the others use
// read_unverified. An alternative added to the variant needs one of the two to compile.
bool evaluation_draining(const NativeRuntimeState& state) {
    if (!state.pending_evaluation) return false;
    return std::visit(
        [](const auto& pending) {
            if constexpr (requires { pending.draining; }) return pending.draining;
            else return pending.read_unverified;
        },
        *state.pending_evaluation);
}

// The reason variable tells an expired read apart from a failure at session end, which uses the
// same id and category.
json::object expired_response(std::int32_t request_seq, std::string_view command, std::string_view text) {
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = false;
    details.variables["reason"] = "inspectionExpired";
    return session::error_response(request_seq, command, text, zezuz::ErrorCategory::Connection, details);
}

// The event kind that answers an expired read.
std::uint32_t receipt_kind(const ExpiredInspection& expired) {
    // A Locals read of an array window is answered by 1514, like an evaluated read, and not by
    // 1508. Every type without a branch of its own, including one added later, counts as 1511.
    return std::visit(
        [](const auto& read) -> std::uint32_t {
            using T = std::decay_t<decltype(read)>;
            if constexpr (std::is_same_v<T, locals::PendingLocalsInspection>) return read.array_window ? 1514 : 1508;
            else if constexpr (std::is_same_v<T, EvaluatedRead>) return 1514;
            else return 1511;
        },
        expired);
}

// Keeps the read so that its late receipt can be recognised, and marks its kind as dead. The kind
// is passed in because it need not follow from the receipt: a CL value read can be retired as
// Locals although its receipt is 1511.
void retire(NativeRuntimeState& state, ExpiredInspection expired, InspectionKind kind) {
    auto& kept = state.expired_inspections;
    kept.push_back(std::move(expired));
    // One entry is added per call, so removing one is enough to hold the limit: the 17th pushes
    // out the oldest entry that is not a 1508.
    if (kept.size() > kMaxExpired) {
        // The one Locals receipt in doubt is kept: it holds back every later Locals read.
        auto oldest = std::find_if(kept.begin(), kept.end(), [](const auto& e) { return receipt_kind(e) != 1508; });
        kept.erase(oldest != kept.end() ? oldest : kept.begin());
    }
    // The flags gather over the stop and are set back to zero in clear_inspection_state.
    state.dead_inspections |= static_cast<std::uint8_t>(kind);
}

// Must agree with receipt_kind, since the two numbers are compared to pair an event with an
// expired read. An oversized tree brings its own kind, and 0 means that the event answers no
// inspection.
std::uint32_t event_kind(const protocol::NativeEvent& event) {
    if (std::holds_alternative<protocol::LocalsEvent>(event) ||
        std::holds_alternative<protocol::LocalsHeaderEvent>(event) ||
        std::holds_alternative<protocol::IndexedLocalsEvent>(event))
        return 1508;
    if (std::holds_alternative<protocol::VariablesEvent>(event)) return 1514;
    if (std::holds_alternative<protocol::MonitorsEvent>(event)) return 1511;
    if (const auto* oversized = std::get_if<protocol::OversizedTreeEvent>(&event)) return oversized->kind;
    return 0;
}

}  // namespace

TimePoint deadline_from_now(const NativeRuntimeState& state) { return state.clock->now() + kInspectionBudget; }

// The command joins the end of the outbox before sending starts, so it goes behind whatever
// already waits there. The result is that of the send, not of the inspection.
Awaitable<Result<void>> send_inspection(NativeRuntimeState& state, std::uint32_t kind, base::SecureBuffer payload) {
    state.outbox.push_back({kind, server::channel::CommandKind::Inspection,
                            std::vector<std::uint8_t>(payload.data(), payload.data() + payload.size())});
    auto sending = send_outgoing_requests(state);
    co_return co_await std::move(sending);
}

// Drops what was retained for a stop, so references handed out earlier no longer resolve. The list
// of expired reads is left alone, because their receipts can still arrive afterwards.
void clear_inspection_state(NativeRuntimeState& state) {
    auto& selection = state.locals_selection;
    locals::reset_locals_tree(selection);
    selection.selection.reset();
    selection.locals_scope_reference.reset();
    selection.scope_references.clear();
    selection.array_snapshot_stop.reset();
    selection.cl_batch.reset();
    state.registered_monitors.clear();
    state.watch_roots.clear();
    state.watch_references.clear();
    state.full_values.clear();
    // Assigning a fresh struct would also lose the read in flight, whose receipt is still to come,
    // so it is taken out first and put back.
    auto read = std::move(state.evaluated_inspection.read);
    state.evaluated_inspection = EvaluatedInspection{};
    state.evaluated_inspection.read = std::move(read);
    state.dead_inspections = 0;
}

// True while a Locals read, an evaluated read or a pending evaluation waits only to have its
// receipt drained.
bool inspection_receipts_draining(const NativeRuntimeState& state) {
    const auto& selection = state.locals_selection;
    return (selection.pending_inspection && selection.pending_inspection->draining) ||
           (state.evaluated_inspection.read && state.evaluated_inspection.read->draining) || evaluation_draining(state);
}

// Uses one time for all the checks, and a deadline equal to it counts as passed. Each overdue read
// leaves its slot before it is retired, so a second call does not answer it again.
Messages expire_overdue_inspections(NativeRuntimeState& state) {
    Messages messages;
    const auto now = state.clock->now();
    auto& selection = state.locals_selection;
    if (selection.pending_inspection && selection.pending_inspection->deadline <= now) {
        auto read = std::move(*selection.pending_inspection);
        selection.pending_inspection.reset();
        messages.push_back(
            expired_response(read.request_seq, "variables", "Local variables could not be read at this stop."));
        if (read.cl) {
            // The CL batch ends with its request; a value read of it still
            // in flight is answered by this response and its receipt dropped.
            selection.cl_batch.reset();
            // Emptying pending_evaluation here also keeps the evaluation check further down from
            // answering the same request a second time.
            if (state.pending_evaluation && std::holds_alternative<locals::cl::ClValueRead>(*state.pending_evaluation)) {
                retire(state, std::get<locals::cl::ClValueRead>(std::move(*state.pending_evaluation)),
                       InspectionKind::Locals);
                state.pending_evaluation.reset();
            }
        }
        // Comes last in this block because the read's request number and CL flag are needed until
        // here.
        retire(state, std::move(read), InspectionKind::Locals);
    }
    if (auto& read = state.evaluated_inspection.read; read && read->deadline <= now) {
        auto taken = std::move(*read);
        read.reset();
        messages.push_back(
            expired_response(taken.request_seq, "variables", kIdentifierUnavailable));
        retire(state, std::move(taken), InspectionKind::EvaluatedRead);
    }
    if (state.retained_breakpoint_stop && state.retained_breakpoint_stop->deadline <= now) {
        // A log message whose variables did not come: the stop is shown.
        auto retained = std::move(*state.retained_breakpoint_stop);
        state.retained_breakpoint_stop.reset();
        // The output goes out before the stop event, so the client learns that the log message
        // failed before it sees the stop.
        messages.push_back(breakpoints::logpoint_unavailable_output());
        messages.push_back(std::move(retained.stopped_event));
        // An empty EvaluationRead is enough as a placeholder: only its type matters, which makes
        // the late 1511 event recognisable.
        retire(state, EvaluationRead{}, InspectionKind::Evaluation);
    }
    if (state.pending_evaluation && evaluation_deadline(*state.pending_evaluation) <= now) {
        // A change already written stays: its outcome is unknown, and the
        // passed deadline ends the session.
        const auto* change = std::get_if<assignment::PendingAssignment>(&*state.pending_evaluation);
        // Being in the Change stage is not enough. A change that has not been sent yet can still
        // be given up like a plain read.
        const bool written = change && std::holds_alternative<assignment::Change>(change->stage) &&
                             std::get<assignment::Change>(change->stage).sent;
        if (!written) {
            auto taken = std::move(*state.pending_evaluation);
            state.pending_evaluation.reset();
            std::visit(
                [&](auto& pending) {
                    using T = std::decay_t<decltype(pending)>;
                    // An assignment has its own form of answer, built for the command that asked
                    // for it. A CL value read gets here only if it was not already retired
                    // together with its batch above.
                    if constexpr (std::is_same_v<T, assignment::PendingAssignment>)
                        messages.push_back(assignment::verify_assignment(state, pending.request_seq, pending.command,
                                                                         zezuz::ErrorCategory::Connection, {}));
                    else if constexpr (std::is_same_v<T, locals::cl::ClValueRead>)
                        messages.push_back(expired_response(pending.request_seq, "variables",
                                                            "Local variables could not be read at this stop."));
                    else
                        messages.push_back(expired_response(pending.request_seq, "evaluate",
                                                            "Native evaluation did not answer in time."));
                    // The move must follow the answers, which still read the request number from
                    // the pending object.
                    retire(state, std::move(pending), InspectionKind::Evaluation);
                },
                taken);
        }
    }
    return messages;
}

// Builds an error answer for every request recorded in the state but does not clear those records.
// The caller must not treat them as answered by looking at the state afterwards.
Messages answer_open_work(NativeRuntimeState& state) {
    Messages messages;
    std::set<std::int32_t> answered;
    const auto fail = [&](std::int32_t seq, std::string_view command) {
        // One request can be recorded in several places, for example a Locals read and the value
        // read made for it. The first record that is met decides the answer and the rest are
        // skipped.
        if (!answered.insert(seq).second) return;
        session::ErrorDetails details;
        details.id = 1003;
        details.variables["reason"] = "sessionEnded";
        messages.push_back(session::error_response(seq, command, kNativeFailureText,
                                                   zezuz::ErrorCategory::Connection, details));
    };
    // Used where the whole request was kept, so the response can be built from it. It shares the
    // set of answered numbers with the function above.
    const auto fail_request = [&](const json::object& request) {
        if (!answered.insert(request_seq_of(request)).second) return;
        messages.push_back(native_failure_response(state, request, zezuz::ErrorCategory::Connection));
    };
    if (state.breakpoint_write) fail(state.breakpoint_write->request_seq, "setBreakpoints");
    if (state.deferred_breakpoint_replacement) fail_request(state.deferred_breakpoint_replacement->request);
    if (state.pending_evaluation) {
        std::visit(
            [&](const auto& pending) {
                using T = std::decay_t<decltype(pending)>;
                // Writes its answer without the two helpers, so it has to enter the request number
                // in the set itself.
                if constexpr (std::is_same_v<T, assignment::PendingAssignment>) {
                    if (answered.insert(pending.request_seq).second)
                        messages.push_back(assignment::verify_assignment(state, pending.request_seq, pending.command,
                                                                         zezuz::ErrorCategory::Connection, {}));
                } else if constexpr (std::is_same_v<T, locals::cl::ClValueRead>) {
                    fail(pending.request_seq, "variables");
                } else {
                    fail(pending.request_seq, "evaluate");
                }
            },
            *state.pending_evaluation);
    }
    if (const auto& read = state.locals_selection.pending_inspection) fail(read->request_seq, "variables");
    // Queued Locals requests have not become the pending read yet, but the client waits for them
    // all the same.
    for (const auto& queued : state.locals_selection.locals_queue) fail(queued.request_seq, "variables");
    if (const auto& read = state.evaluated_inspection.read) fail(read->request_seq, "variables");
    if (state.identifier_queue) fail_request(state.identifier_queue->request);
    if (state.pending_source_request) fail(static_cast<std::int32_t>(*state.pending_source_request), "source");
    if (state.pending_control) fail_request(state.pending_control->request);
    if (state.deferred_configuration_done) fail(*state.deferred_configuration_done, "configurationDone");
    return messages;
}

// Array windows do not count here, because their receipt is a 1514.
bool expired_locals_receipt_outstanding(const NativeRuntimeState& state) {
    for (const auto& expired : state.expired_inspections)
        if (receipt_kind(expired) == 1508) return true;
    return false;
}

// Keeps the 1508 receipts, so expired_locals_receipt_outstanding gives the same result before and
// after this call.
void forget_expired_receipts(NativeRuntimeState& state) {
    std::erase_if(state.expired_inspections, [](const auto& expired) { return receipt_kind(expired) != 1508; });
}

// Returns true when the event belongs to an expired read and has been used up by it. One event
// removes one entry, so two expired reads of kind 1514 need two events.
bool drop_expired_receipt(NativeRuntimeState& state, const protocol::NativeEvent& event) {
    const auto kind = event_kind(event);
    if (kind == 0) return false;
    auto& expired = state.expired_inspections;
    // New entries are added at the back, so the first match is the oldest read of that kind, in
    // line with answers that come in order.
    for (auto it = expired.begin(); it != expired.end(); ++it) {
        if (receipt_kind(*it) != kind) continue;
        expired.erase(it);
        return true;
    }
    return false;
}

// Gives one entry per expected receipt, so a kind can appear more than once when several reads
// wait for it.
std::vector<protocol::NativeEventKind> receipts_in_flight(const NativeRuntimeState& state) {
    using Kind = protocol::NativeEventKind;
    // The reverse of the numbering in receipt_kind, which returns just three values; what is
    // neither 1508 nor 1514 is therefore 1511.
    const auto kind_of_receipt = [](std::uint32_t receipt) {
        return receipt == 1508 ? Kind::Locals : receipt == 1514 ? Kind::Variables : Kind::Monitors;
    };
    std::vector<Kind> kinds;
    if (state.breakpoint_write) kinds.push_back(Kind::Breakpoints);
    if (state.pending_evaluation) {
        const auto* change = std::get_if<assignment::PendingAssignment>(&*state.pending_evaluation);
        // An assignment waits for different events as it advances: Monitors in its earlier stages
        // and VariableModified once it is in the Change stage.
        kinds.push_back(change && std::holds_alternative<assignment::Change>(change->stage) ? Kind::VariableModified
                                                                                              : Kind::Monitors);
    }
    // A log message's variable is read while its stop is held.
    if (state.retained_breakpoint_stop) kinds.push_back(Kind::Monitors);
    if (const auto& read = state.locals_selection.pending_inspection)
        kinds.push_back(read->array_window ? Kind::Variables : Kind::Locals);
    if (state.evaluated_inspection.read) kinds.push_back(Kind::Variables);
    // Expired reads are listed too, because the client's answer has gone out but the server's
    // receipt has not come in.
    for (const auto& expired : state.expired_inspections) kinds.push_back(kind_of_receipt(receipt_kind(expired)));
    return kinds;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
