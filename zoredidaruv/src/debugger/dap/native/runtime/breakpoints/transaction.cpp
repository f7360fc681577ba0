/*
 * Turns a setBreakpoints request into a plan of native removals and additions, and drives that
 * plan one write at a time until the request can be answered. set_breakpoints validates, plans
 * against the registered and blocked points and queues the first write; verify_breakpoint_write
 * checks the bytes about to leave; apply_breakpoint_update takes the receipt and either queues the
 * next write or ends the transaction. They share NativeRuntimeState, where breakpoint_write holds
 * the one open transaction and breakpoint_remap remembers where a requested line was placed. A
 * write passes verification only after queue_write has marked it.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoint_condition.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/writes.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/bytes.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

namespace json = boost::json;
using base::async::Awaitable;
using Messages = std::vector<json::object>;

namespace {

constexpr std::uint32_t kNoThread = 0xFFFFFFFF;

// Both queue_write and verify_breakpoint_write build their bytes here, so the result must depend
// on nothing but the view and the write; a field that varied between two calls would make the
// comparison fail. The append order is the wire order, and additions and removals share the one
// layout. A string that cannot be encoded gives an error and no partial payload.
Result<std::vector<std::uint8_t>> write_payload(const protocol::ProgramViewRow& view,
                                                const NativeBreakpointWrite& write) {
    base::SecureBuffer payload;
    base::append_u32(payload, write.operation);
    base::append_u32(payload, 1);
    if (auto r = encode_request_string(payload, view.view_id); !r) return std::unexpected(r.error());
    base::append_u32(payload, write.native_line);
    base::append_u32(payload, 0);
    base::append_u32(payload, kNoThread);
    if (auto r = encode_request_string(payload, write.condition); !r) return std::unexpected(r.error());
    if (auto r = encode_request_string(payload, ""); !r) return std::unexpected(r.error());
    return std::vector<std::uint8_t>(payload.data(), payload.data() + payload.size());
}

// The payload is built before anything is changed, so an encoding failure leaves the outbox and
// the transmission mark as they were. The mark of 1 is what verify_breakpoint_write asks for
// later.
Result<void> queue_write(NativeRuntimeState& state, BreakpointWriteTransaction& transaction) {
    DEBUGGER_TRY(payload, write_payload(transaction.view, transaction.in_flight));
    transaction.in_flight.transmission = 1;
    state.outbox.push_back({kBreakpointRequest, server::channel::CommandKind::Inspection, std::move(*payload)});
    return {};
}

json::object breakpoints_response(const NativeRuntimeState& state, std::int32_t request_seq,
                                  std::vector<json::object> answers) {
    json::array list;
    // The order must stay that of the request, because a DAP client matches the returned
    // breakpoints to its own by position.
    for (auto& answer : answers) list.emplace_back(std::move(answer));
    return session::success_response(request_seq, "setBreakpoints", json::object{{"breakpoints", std::move(list)}});
}

// The answer once the transaction's last receipt came.
Messages finish(NativeRuntimeState& state, BreakpointWriteTransaction transaction,
                const std::map<std::int32_t, std::string>& refused) {
    const auto source = transaction.source;
    // This lookup creates the entry when the source has none, so that install_behaviors and the
    // searches below have a map to work on. The erase near the end drops it again if it is still
    // empty.
    auto& registered = state.native.breakpoints[source];
    install_behaviors(state.breakpoint_behaviors, source, transaction.line_map, std::move(transaction.behaviors),
                      &registered);
    std::vector<json::object> answers;
    for (const auto& [condition, line] : transaction.conditions) {
        json::object answer;
        const auto mapped = transaction.line_map.find(line);
        const auto held = mapped == transaction.line_map.end() ? registered.end() : registered.find(mapped->second);
        if (held != registered.end()) {
            answer["id"] = held->second.id;
            answer["verified"] = true;
            answer["line"] = held->first;
        } else {
            answer["verified"] = false;
            answer["line"] = line;
            const auto why = refused.find(line);
            answer["message"] = why != refused.end() ? why->second : std::string("The breakpoint was not placed");
        }
        answers.push_back(std::move(answer));
    }
    if (registered.empty()) state.native.breakpoints.erase(source);
    // The next request for this source uses this map to find the native point a line reached, so
    // it is replaced as a whole: lines that are no longer requested must drop out of it.
    state.breakpoint_remap[source] = transaction.line_map;
    return Messages{breakpoints_response(state, transaction.request_seq, std::move(answers))};
}

// A point the server no longer holds: neither registered nor blocked.
void forget_point(NativeRuntimeState& state, std::int32_t source, std::int32_t line) {
    // For a point that was only blocked this leaves an empty entry behind. That does no harm, as
    // breakpoint_entry_state reads an empty entry as no entry and finish erases it.
    state.native.breakpoints[source].erase(line);
    const auto blocked = state.native.blocked_breakpoints.find(source);
    if (blocked == state.native.blocked_breakpoints.end()) return;
    blocked->second.erase(line);
    if (blocked->second.empty()) state.native.blocked_breakpoints.erase(blocked);
}

// The refusal text of a receipt's host message.
std::string refusal_text(const protocol::NativeEventMessage& message) {
    return "The debug server refused the breakpoint (" + message.message_id + ")";
}

// The answer of a transaction that ended on a write the server did not
// carry out as asked: every requested line unverified with the reason; a
// clear has no line to carry it and fails with it instead, so that it is
// never shown as done.
json::object unverified_response(const NativeRuntimeState& state, std::int32_t request_seq,
                                 const ConditionsList& conditions, std::string_view message,
                                 zezuz::ErrorCategory category) {
    // The category matters only on this path; the answer with lines is a success response that
    // carries the message alone.
    if (conditions.empty()) {
        session::ErrorDetails details;
        details.id = 1003;
        return session::error_response(request_seq, "setBreakpoints", message, category, details);
    }
    return breakpoints_response(state, request_seq, answer_with_message(lines_of(conditions), message));
}

// Two breakpoints of one request on one line that ask for different
// conditions, hit conditions or log messages: one native point cannot be both.
json::object placement_conflict_response(std::int32_t request_seq) {
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = true;
    return session::error_response(request_seq, "setBreakpoints",
                                   "Different breakpoint conditions resolve to the same executable line.",
                                   zezuz::ErrorCategory::Data, details);
}

}  // namespace

// Keeps request order and repeated lines, so an answer built from the result has one element per
// requested breakpoint.
std::vector<std::int32_t> lines_of(const ConditionsList& conditions) {
    std::vector<std::int32_t> lines;
    for (const auto& [condition, line] : conditions) lines.push_back(line);
    return lines;
}

std::vector<json::object> answer_with_message(const std::vector<std::int32_t>& lines, std::string_view message) {
    std::vector<json::object> answers;
    for (const auto line : lines)
        answers.push_back(json::object{{"verified", false}, {"line", line}, {"message", message}});
    return answers;
}

// Steps run from cheap checks to the first write: parse the whole list, resolve the source, check
// phase and overlap, then plan. Up to the plan, a malformed entry or a refused phase ends the
// request with nothing queued. An empty result means that the transaction is open and its answer
// will come from apply_breakpoint_update.
Awaitable<Result<Messages>> set_breakpoints(NativeRuntimeState& state, const json::object& request) {
    DEBUGGER_CO_TRY(arguments, require_arguments(request));
    const auto* requested = (*arguments)->if_contains("breakpoints");
    const json::array empty;
    // A request without a breakpoints member is handled like one with an empty list, which asks to
    // clear the source.
    const json::array* list = &empty;
    if (requested) {
        // The limit counts array elements, repeated lines included, and is tested before any of
        // them is parsed: 128 pass, 129 are refused.
        if (!requested->is_array() || requested->get_array().size() > kMaxRequestedBreakpoints)
            co_return std::unexpected(invalid_input_error("invalid or oversized breakpoint set"));
        list = &requested->get_array();
    }
    // One entry per requested breakpoint, in request order, as the answer
    // lists them; a line asked for twice is one native point, and only
    // when both ask for the same of it.
    ConditionsList conditions;
    std::map<std::int32_t, BreakpointBehavior> behaviors;
    for (const auto& element : *list) {
        const auto* breakpoint = element.if_object();
        if (!breakpoint || !is_line_value(breakpoint->if_contains("line")))
            co_return std::unexpected(invalid_input_error("invalid native DAP reference"));
        // is_line_value has to pass first, since the optional is dereferenced here without a
        // further test.
        const auto line = static_cast<std::int32_t>(*arguments::integer_value(breakpoint->if_contains("line")));
        DEBUGGER_CO_TRY(condition, parse_breakpoint_condition(*breakpoint));
        DEBUGGER_CO_TRY(behavior, parse_breakpoint_behavior(*breakpoint));
        const auto earlier = std::find_if(conditions.begin(), conditions.end(),
                                          [&](const auto& c) { return c.second == line; });
        if (earlier != conditions.end()) {
            const auto kept = behaviors.find(line);
            if ((kept == behaviors.end() ? BreakpointBehavior{} : kept->second) != *behavior ||
                earlier->first != *condition)
                co_return Messages{placement_conflict_response(request_seq_of(request))};
        }
        conditions.emplace_back(std::move(*condition), line);
        if (behavior->hit_condition || behavior->log_message) behaviors.emplace(line, std::move(*behavior));
    }
    const auto seq = request_seq_of(request);

    const auto* source = (*arguments)->if_contains("source");
    const auto reference = source && source->is_object()
                               ? arguments::integer_value(source->get_object().if_contains("sourceReference"))
                               : std::nullopt;
    // The range is tested before the cast because narrowing could turn a foreign number into a
    // valid one: 4294967297 would become 1 and find another source.
    const auto* compiled = reference && *reference > 0 && *reference <= std::numeric_limits<std::int32_t>::max()
                               ? sources::find_source(state.sources, static_cast<std::int32_t>(*reference))
                               : nullptr;
    if (!compiled)
        co_return Messages{
            breakpoints_response(state, seq, answer_with_message(lines_of(conditions), kUnboundMessage))};
    const auto source_reference = static_cast<std::int32_t>(*reference);

    if (!breakpoint_updates_allowed(state))
        co_return std::unexpected(conflict_error("native breakpoint update cannot run in this phase"));
    // A receipt is matched against the single open transaction, so starting a second one here
    // would overwrite the first and leave its request unanswered.
    if (state.breakpoint_write || state.pending_evaluation || state.locals_selection.pending_inspection ||
        state.evaluated_inspection.read || state.pending_source_request || state.pending_control)
        co_return std::unexpected(conflict_error("native breakpoint write cannot overlap other native work"));
    if (state.tainted)
        co_return Messages{
            breakpoints_response(state, seq, answer_with_message(lines_of(conditions), kUnsupportedMessage))};
    // A point asked for on the final line whose text the host did not
    // return, as asked or as placed earlier, cannot be shown where it
    // stands: nothing is written, and what the source holds is kept to be
    // cleared.
    const auto remapped = state.breakpoint_remap.find(source_reference);
    const auto text_unavailable = [&](std::int32_t line) {
        return sources::final_line_unavailable(state.sources, source_reference, static_cast<std::uint32_t>(line));
    };
    const bool on_unavailable_text = std::ranges::any_of(conditions, [&](const auto& entry) {
        const auto line = entry.second;
        if (text_unavailable(line)) return true;
        if (remapped == state.breakpoint_remap.end()) return false;
        const auto placed = remapped->second.find(line);
        return placed != remapped->second.end() && text_unavailable(placed->second);
    });
    if (on_unavailable_text) {
        regroup_entries(state, source_reference);
        co_return Messages{
            breakpoints_response(state, seq, answer_with_message(lines_of(conditions), kTextUnavailableMessage))};
    }

    BreakpointWriteTransaction transaction;
    // The transaction keeps its own view, since later receipts are checked against its id and line
    // count after this call has returned.
    transaction.view = compiled->view;
    transaction.conditions = conditions;
    transaction.behaviors = std::move(behaviors);
    transaction.request_seq = seq;
    transaction.source = source_reference;
    transaction.deadline = deadline_from_now(state);

    // What stays: a held point that a requested line (by its earlier
    // placement) still reaches with the same condition.
    const auto& held = state.native.breakpoints[source_reference];
    const auto& remap = state.breakpoint_remap[source_reference];
    // A blocked point may be held by the server without a request behind
    // it: it is removed first, and added again when it is still wanted.
    const auto blocked_entry = state.native.blocked_breakpoints.find(source_reference);
    const auto* blocked =
        blocked_entry == state.native.blocked_breakpoints.end() ? nullptr : &blocked_entry->second;
    std::set<std::int32_t> kept;
    std::set<std::int32_t> planned;
    std::deque<NativeBreakpointWrite> additions;
    for (const auto& [condition, line] : conditions) {
        // A repeated line is planned once, although it is answered as often as it was asked for.
        if (!planned.insert(line).second) continue;
        const auto placed = remap.find(line);
        const auto native = placed != remap.end() ? placed->second : line;
        const auto found = held.find(native);
        if (found != held.end() && found->second.condition == condition && !(blocked && blocked->contains(native))) {
            kept.insert(native);
            transaction.line_map[line] = native;
            continue;
        }
        NativeBreakpointWrite add;
        add.condition = condition;
        // The addition names the requested line and not its earlier placement, so the server
        // resolves the position anew and the receipt says where it landed.
        add.native_line = static_cast<std::uint32_t>(line);
        add.requested_line = line;
        additions.push_back(std::move(add));
    }
    for (const auto& [native, breakpoint] : held) {
        if (kept.contains(native)) continue;
        NativeBreakpointWrite remove;
        remove.condition = breakpoint.condition;
        remove.native_line = static_cast<std::uint32_t>(native);
        remove.replaced_id = breakpoint.id;
        remove.operation = kRemoveBreakpoint;
        transaction.queued.push_back(std::move(remove));
    }
    if (blocked)
        for (const auto& [native, condition] : *blocked) {
            // A point that is both held and blocked was not kept above, so its removal is already
            // queued; a second one would be written for a point that is gone.
            if (held.contains(native)) continue;
            NativeBreakpointWrite remove;
            remove.condition = condition;
            remove.native_line = static_cast<std::uint32_t>(native);
            remove.operation = kRemoveBreakpoint;
            transaction.queued.push_back(std::move(remove));
        }
    for (auto& add : additions) transaction.queued.push_back(std::move(add));
    if (held.empty()) state.native.breakpoints.erase(source_reference);

    // Nothing differs from what is held, so the request is answered at once without a write.
    if (transaction.queued.empty()) co_return finish(state, std::move(transaction), {});
    transaction.in_flight = std::move(transaction.queued.front());
    transaction.queued.pop_front();
    DEBUGGER_CO_TRY(queued, queue_write(state, transaction));
    // The transaction is stored before the coroutine can suspend, because verify_breakpoint_write
    // and apply_breakpoint_update both look for it in the state.
    state.breakpoint_write = std::move(transaction);
    auto sending = send_outgoing_requests(state);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
    co_return Messages{};
}

// A receipt without an open transaction, or for another operation than the write in flight, is
// returned as an error before any state changes. Otherwise it is a refusal, a confirmation or
// neither, and an empty result means that more writes are still to be answered.
Result<Messages> apply_breakpoint_update(NativeRuntimeState& state, const protocol::BreakpointsEvent& receipt) {
    if (!state.breakpoint_write) return std::unexpected(protocol_error("unsolicited native breakpoints receipt"));
    auto& transaction = *state.breakpoint_write;
    auto& write = transaction.in_flight;
    // Copied, not referenced, because several paths below reset the transaction and still need the
    // source.
    const auto source = transaction.source;
    auto& refused = transaction.refused;
    if (receipt.number != write.operation)
        return std::unexpected(protocol_error("native breakpoints receipt does not answer its write"));
    const bool add = write.operation == kAddBreakpoint;
    // A refusal is a message without rows. A receipt with rows, or with neither, goes to the
    // confirmation check, where zero rows fail.
    if (receipt.message && receipt.rows.empty()) {
        if (!add) {
            // The server kept the point: it may still stop there, so the
            // point stays registered and blocked (the program is not resumed
            // while it is), a later request removes it again, and this one
            // ends saying so.
            state.native.blocked_breakpoints[source][static_cast<std::int32_t>(write.native_line)] = write.condition;
            // transaction, write and refused refer into breakpoint_write, so the contents are
            // moved out before the reset and the references are not used afterwards.
            auto done = std::move(transaction);
            state.breakpoint_write.reset();
            return Messages{unverified_response(state, done.request_seq, done.conditions, kRejectedMessage,
                                                zezuz::ErrorCategory::Data)};
        }
        // A refused addition does not end the transaction: the text is kept by requested line, the
        // remaining writes go on, and finish puts it into the answer.
        if (write.requested_line) refused[*write.requested_line] = refusal_text(*receipt.message);
    } else {
        const auto& rows = receipt.rows;
        const bool confirms = rows.size() == 1 && rows.front().text1 == transaction.view.view_id &&
                              rows.front().number2 == 0 && rows.front().number3 == (add ? 1u : 0u) &&
                              rows.front().text2 == write.condition &&
                              (add ? rows.front().number1 >= write.native_line &&
                                         static_cast<std::int32_t>(rows.front().number1) <= transaction.view.line_count
                                   : rows.front().number1 == write.native_line);
        if (!confirms) {
            // The server may now hold a point nobody asked for: it stays
            // blocked, and the session no longer trusts its breakpoints.
            state.native.blocked_breakpoints[source][static_cast<std::int32_t>(write.native_line)] = write.condition;
            state.tainted = true;
            // Numbers are stored as text because the loop below reads each value with as_string.
            // This has to happen before the transaction is moved away, as it reads the view and
            // the write.
            json::object diagnostics{{"view", transaction.view.view_id},
                                     {"line", std::to_string(write.native_line)},
                                     {"rows", std::to_string(rows.size())}};
            if (!rows.empty()) {
                diagnostics["rowView"] = rows.front().text1;
                diagnostics["rowLine"] = std::to_string(rows.front().number1);
                diagnostics["rowState"] = std::to_string(rows.front().number3);
            }
            std::map<std::string, std::string> recorded;
            for (const auto& [key, value] : diagnostics) recorded[key] = std::string(value.as_string());
            state.breakpoint_diagnostics = std::move(recorded);
            auto done = std::move(transaction);
            state.breakpoint_write.reset();
            return Messages{unverified_response(state, done.request_seq, done.conditions, kUnsupportedMessage,
                                                zezuz::ErrorCategory::Protocol)};
        }
        const auto native = static_cast<std::int32_t>(rows.front().number1);
        auto& held = state.native.breakpoints[source];
        if (add) {
            auto id = allocate_reference();
            if (!id) return std::unexpected(std::move(id).error());
            if (held.contains(native)) {
                // Two requested lines moved to one statement: the first keeps it.
                if (write.requested_line) transaction.line_map[*write.requested_line] = native;
            } else {
                held[native] = RegisteredBreakpoint{write.condition, *id};
                if (write.requested_line) transaction.line_map[*write.requested_line] = native;
            }
        } else {
            forget_point(state, source, native);
        }
    }
    // The source was addressed again while this write was out: what the
    // server now holds stays blocked until the newer request clears it.
    if (const auto superseded = state.superseded_breakpoint_requests.find(source);
        superseded != state.superseded_breakpoint_requests.end() && superseded->second == transaction.request_seq) {
        // The record is used up by the transaction it names. The writes still queued are dropped
        // with it, and since finish is not reached, the remap and the installed behaviours are
        // left unchanged here.
        state.superseded_breakpoint_requests.erase(superseded);
        auto done = std::move(transaction);
        state.breakpoint_write.reset();
        regroup_entries(state, source);
        if (auto& held = state.native.breakpoints[source]; held.empty()) state.native.breakpoints.erase(source);
        return Messages{breakpoints_response(state, done.request_seq,
                                             answer_with_message(lines_of(done.conditions), kSupersededMessage))};
    }
    // The next write leaves only now that the previous one is accounted for, and it gets a
    // deadline of its own, so the time allowed does not shrink with the length of the queue.
    if (!transaction.queued.empty()) {
        transaction.in_flight = std::move(transaction.queued.front());
        transaction.queued.pop_front();
        transaction.deadline = deadline_from_now(state);
        if (auto queued = queue_write(state, transaction); !queued) return std::unexpected(queued.error());
        return Messages{};
    }
    auto done = std::move(transaction);
    state.breakpoint_write.reset();
    // The reasons are taken out first because the transaction itself is moved into finish.
    auto reasons = std::move(done.refused);
    return finish(state, std::move(done), reasons);
}

Result<void> verify_breakpoint_write(NativeRuntimeState& state, std::span<const std::uint8_t> payload) {
    if (!state.breakpoint_write || state.breakpoint_write->in_flight.transmission != 1)
        return std::unexpected(protocol_error("native breakpoint write has no pending change"));
    auto& transaction = *state.breakpoint_write;
    DEBUGGER_TRY(expected, write_payload(transaction.view, transaction.in_flight));
    // The bytes are rebuilt from the write in flight and compared. With both end iterators given,
    // a payload of another length fails as well.
    if (!std::equal(expected->begin(), expected->end(), payload.begin(), payload.end()))
        return std::unexpected(protocol_error("native breakpoint write differs from its scheduled change"));
    // Moving the mark on to 2 makes a second check of the same write fail, so one queued change is
    // approved for sending once.
    transaction.in_flight.transmission = 2;
    return {};
}

bool breakpoint_updates_allowed(const NativeRuntimeState& state) {
    const auto phase = state.native.phase;
    if (phase == RuntimePhase::Configuring || phase == RuntimePhase::Stopped) return true;
    if (phase != RuntimePhase::AwaitContext && phase != RuntimePhase::Running) return false;
    const auto status = server::channel::read_channel_status(*state.channel_state);
    // In these two phases both flags are needed; a target that is not external is refused while it
    // runs.
    return status.external_target && status.configuration_release_written;
}

void regroup_entries(NativeRuntimeState& state, std::int32_t source) {
    const auto registered = state.native.breakpoints.find(source);
    if (registered == state.native.breakpoints.end() || registered->second.empty()) return;
    // The blocked entry is created only after the check above has found points to copy, so no
    // empty entry is left. A point copied here no longer counts as kept in set_breakpoints, so the
    // next request that gets as far as planning removes it first.
    auto& blocked = state.native.blocked_breakpoints[source];
    for (const auto& [line, point] : registered->second) blocked.try_emplace(line, point.condition);
}

bool breakpoint_entry_state(const NativeRuntimeState& state, std::int32_t source) {
    // An absent source and one with an empty map count the same, because lookups elsewhere can
    // leave empty entries behind.
    const auto empty_at = [source](const auto& by_source) {
        const auto found = by_source.find(source);
        return found == by_source.end() || found->second.empty();
    };
    return empty_at(state.native.breakpoints) && empty_at(state.native.blocked_breakpoints) &&
           !(state.breakpoint_write && state.breakpoint_write->source == source) && !state.tainted;
}

void pending_entry(NativeRuntimeState& state, std::int32_t source) {
    // While a point, a write or the tainted mark remains, the owner stays recorded, so callers may
    // try this at any time.
    if (!breakpoint_entry_state(state, source)) return;
    state.breakpoint_owners.erase(source);
    state.superseded_breakpoint_requests.erase(source);
}

// A line without an installed behaviour stops, and log is left as the caller set it. When a log
// message exists, log points into breakpoint_behaviors whatever the outcome, so it must be used
// before the behaviours of that source are replaced.
HitOutcome record_stop_hit(NativeRuntimeState& state, std::int32_t source, std::int32_t line, const LogTemplate** log) {
    const auto behaviors = state.breakpoint_behaviors.find(source);
    if (behaviors == state.breakpoint_behaviors.end()) return HitOutcome::Stop;
    const auto installed = behaviors->second.find(line);
    if (installed == behaviors->second.end()) return HitOutcome::Stop;
    const auto outcome = record_hit(installed->second);
    if (log && installed->second.behavior.log_message) *log = &*installed->second.behavior.log_message;
    return outcome;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
