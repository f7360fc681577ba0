/*
 * Carries one assignment at a stop from the DAP request to its answer. console_assignment checks
 * that the runtime is idle, fills the single pending_evaluation slot and sends a monitor read of
 * the target. Receipts that matches_pending_assignment accepts then drive set_variable, which
 * reads a right-hand variable if needed, queues the change and compares the value read back.
 * verify_variable_change_write must pass the change before it leaves, because it gives the write
 * the sequence number that the diagnostics later rely on. A step that continues puts the
 * assignment back into the slot, while a step that answers leaves the slot empty.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/diagnostics.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/evaluated.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/bytes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace zoredidaruv::debugger::dap::native::runtime::assignment {

namespace json = boost::json;
using base::async::Awaitable;
using zezuz::ErrorCategory;
using Messages = std::vector<json::object>;

namespace {

// Requests and receipts pair up: 514 is answered by 1511 and 515 by 1513. PendingAssignment spells
// out 1511 as its default expected_event, so a change here has to be made there too.
constexpr std::uint32_t kMonitorRequest = 514;
constexpr std::uint32_t kChangeRequest = 515;
constexpr std::uint32_t kMonitorReceipt = 1511;
constexpr std::uint32_t kChangeReceipt = 1513;

// The name goes into the command field of the DAP response, so it must be that of the request
// being answered.
std::string_view command_name(AssignmentCommand command) {
    return command == AssignmentCommand::SetVariable ? "setVariable" : "evaluate";
}

// The failure with what the assignment had reached beside its reason.
Messages failed(const NativeRuntimeState& state, const PendingAssignment& assignment, ErrorCategory category,
                json::object reason) {
    // The stage facts come first so that the members of the reason win on an equal key. The result
    // is a finished response and not an error, so the client receives these diagnostics with it.
    auto facts = diagnostics::assignment_stage_diagnostics(assignment, assignment.read_unverified, {}, nullptr,
                                                           diagnostics::change_sequences(state));
    for (const auto& member : reason) facts[member.key()] = member.value();
    return Messages{verify_assignment(state, assignment.request_seq, assignment.command, category, facts)};
}

// Queues the monitor read of a name at the assignment's frame.
Result<void> queue_monitor(NativeRuntimeState& state, const PendingAssignment& assignment, std::string_view name) {
    DEBUGGER_TRY(payload, monitor_request_payload(0, name, assignment.view_text, assignment.position_number));
    // Queued in the outbox rather than sent, because set_variable is no coroutine and cannot wait
    // for the channel.
    state.outbox.push_back({kMonitorRequest, server::channel::CommandKind::Inspection, std::move(*payload)});
    return {};
}

// The variable change: the variable as the server reported it, then the new value.
Result<std::vector<std::uint8_t>> change_payload(const protocol::VariableNode& node, std::string_view value) {
    // The order of the appends is the layout of the message. The old value goes in at its place
    // among the reported fields and the new one comes last. The first text that cannot be encoded
    // ends the build, and queue_change then answers changeNotEncodable with nothing queued.
    base::SecureBuffer payload;
    const auto text = [&](std::string_view field) { return encode_request_string(payload, field); };
    base::append_u32(payload, 2);
    base::append_u32(payload, 0);
    if (auto r = text(node.descriptor_text); !r) return std::unexpected(r.error());
    base::append_u32(payload, node.descriptor_number);
    if (auto r = text(node.name); !r) return std::unexpected(r.error());
    if (auto r = text(node.expression); !r) return std::unexpected(r.error());
    base::append_u32(payload, node.type_code);
    if (auto r = text(node.value); !r) return std::unexpected(r.error());
    if (auto r = text(node.bounds); !r) return std::unexpected(r.error());
    base::append_u32(payload, 0);
    if (auto r = text(value); !r) return std::unexpected(r.error());
    return std::vector<std::uint8_t>(payload.data(), payload.data() + payload.size());
}

// Turns the assignment into its write stage. The payload is built from the expected text before
// that is moved away, and hashed before it moves to the outbox, so the digest covers exactly the
// bytes that were queued.
Result<Messages> queue_change(NativeRuntimeState& state, PendingAssignment assignment,
                              const protocol::VariableNode& target, ScalarValue expected) {
    auto payload = change_payload(target, expected.text);
    if (!payload) return failed(state, assignment, ErrorCategory::Data, {{"reason", "changeNotEncodable"}});
    Change change;
    change.write_digest = sha256_digest(*payload);
    change.target = target;
    change.expected = std::move(expected);
    // Replacing the stage destroys the previous one, so whatever is still needed from it must have
    // been copied into the change by now.
    assignment.stage = std::move(change);
    // From here a late monitor receipt (1511) no longer matches the assignment; it waits for 1513.
    assignment.expected_event = kChangeReceipt;
    assignment.monitor_mode = 2;
    state.outbox.push_back({kChangeRequest, server::channel::CommandKind::VariableChange, std::move(*payload)});
    // The slot has to hold the assignment again before the queued change leaves, since
    // verify_variable_change_write looks for it there.
    state.pending_evaluation = std::move(assignment);
    return Messages{};
}

// Leaves out the value, which a write is meant to change, and the bounds, which
// target_identity_differs compares by itself.
bool same_variable(const protocol::VariableNode& a, const protocol::VariableNode& b) {
    return a.descriptor_text == b.descriptor_text && a.descriptor_number == b.descriptor_number && a.name == b.name &&
           a.expression == b.expression && a.type_code == b.type_code;
}

// Builds the success answer once the variable read back is the one written and its value fits what
// was written. Failing either test gives a failure response, although the write may have taken
// effect.
Result<Messages> answer_change(NativeRuntimeState& state, const PendingAssignment& assignment, const Change& change,
                               const protocol::VariableNode& read_back) {
    if (!same_variable(change.target, read_back))
        return failed(state, assignment, ErrorCategory::Data, {{"reason", "readBackIdentity"}});
    // The comparison goes through the type of the variable read back, not through plain text
    // equality. On a difference both texts go into the diagnostics.
    if (!literal_fits_type(change.expected, read_back))
        return failed(
            state, assignment, ErrorCategory::Data,
            {{"reason", "readBackDiffers"}, {"written", change.expected.text}, {"readBack", read_back.value}});
    json::object body;
    if (assignment.command == AssignmentCommand::SetVariable) {
        // The client is shown the value as the server reports it, not the text the user typed.
        body["value"] = read_back.value.view();
        // In DAP a reference of 0 means that there are no children to expand, which fits a scalar
        // target.
        body["variablesReference"] = 0;
    } else {
        body["result"] = read_back.value.view();
        body["variablesReference"] = 0;
    }
    DEBUGGER_TRY(response,
                 bounded_response(state, session::success_response(assignment.request_seq,
                                                                   command_name(assignment.command), std::move(body))));
    Messages messages;
    messages.push_back(std::move(*response));
    // The invalidated event follows the response and goes just to clients with this capability
    // set; it asks them to fetch the variables again.
    if (state.client_capabilities[2]) {
        json::object invalidated{{"areas", json::array{"variables"}}};
        if (state.stopped_thread) invalidated["threadId"] = state.stopped_thread->id;
        messages.push_back(json::object{{"type", "event"}, {"event", "invalidated"}, {"body", std::move(invalidated)}});
    }
    return messages;
}

}  // namespace

// The upper 16 bits choose the language family, and the lower 16 matter for family 5 alone. For
// example 0x00050001 gives 5 and 1 and so C++, 0x00050002 gives C, and 0x00170000 gives RPG
// whatever its lower half.
std::optional<AssignmentLanguage> language_of_view(std::uint32_t code) {
    switch (code >> 16) {
        case 0x5:
            return (code & 0xFFFF) == 1 ? AssignmentLanguage::Cpp : AssignmentLanguage::C;
        case 0x17:
            return AssignmentLanguage::Rpg;
        case 0x6:
            return AssignmentLanguage::Cl;
        default:
            return std::nullopt;
    }
}

// Digest has 32 bytes, exactly the output of SHA-256, so EVP_Digest fills it without a length
// check.
Digest sha256_digest(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The 3 reserved bytes are for " = ". The name x and the value 5 give the text "x = 5" with length
// 5.
ExpressionDigest assignment_expression_digest(std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + value.size() + 3);
    text.append(name).append(" = ").append(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return {text.size(), sha256_digest({bytes, text.size()})};
}

// The lengths are compared first, so a text of another length is refused without being hashed.
bool matches_retained_digest(const ExpressionDigest& retained, std::string_view bytes) {
    return retained.length == bytes.size() &&
           retained.digest == sha256_digest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Either name is enough. If the server reports the expression ORDER.SHIPTO.CITY with the name
// CITY, a target typed in either form matches. How letters compare depends on the name form of the
// language.
bool matches_assignment_target(const PendingAssignment& assignment, const protocol::VariableNode& node) {
    const auto& reported = node.expression.empty() ? node.name : node.expression;
    return names_equal(assignment.name_kind, reported, assignment.target_name) ||
           names_equal(assignment.name_kind, node.name, assignment.target_name);
}

bool target_identity_differs(const protocol::VariableNode& panel, const protocol::VariableNode& node) {
    // A variable named by an expression is that expression in its view and
    // line: a field of a structure shows its own name in the Variables panel
    // (CITY) while the host names the monitored variable by its path
    // (ORDER.SHIPTO.CITY).
    if (!panel.expression.empty())
        return panel.descriptor_text != node.descriptor_text || panel.descriptor_number != node.descriptor_number ||
               panel.expression != node.expression || panel.type_code != node.type_code || panel.bounds != node.bounds;
    // Without an expression the name has to identify the variable, so it is compared too, and a
    // node that does carry an expression counts as different.
    return !same_variable(panel, node) || panel.bounds != node.bounds;
}

// Runs its checks before it touches the state, so a refused request leaves the runtime as it was.
// A node makes it a panel edit with the text in "value"; without one, "expression" is parsed as a
// console assignment.
Awaitable<Result<Messages>> console_assignment(NativeRuntimeState& state, const json::object& request,
                                               std::optional<protocol::VariableNode> node) {
    // One native exchange runs at a time: a pending evaluation, Locals read, evaluated read,
    // breakpoint write or control request refuses the assignment as a conflict.
    if (state.pending_evaluation || state.locals_selection.pending_inspection || state.evaluated_inspection.read ||
        state.breakpoint_write || state.pending_control)
        co_return std::unexpected(conflict_error("native inspection is already pending"));
    // The bit is set per kind of inspection, so an expired evaluation blocks assignments while
    // other bits have no effect here.
    if (state.dead_inspections & static_cast<std::uint8_t>(InspectionKind::Evaluation))
        co_return std::unexpected(conflict_error("native evaluation expired at this stop"));
    DEBUGGER_CO_TRY(frame, verified_stop_position(state));
    const auto language = language_of_view((*frame)->language);
    if (!language) co_return std::unexpected(unsupported_error("assignments are not supported in this view"));
    DEBUGGER_CO_TRY(arguments, require_arguments(request));

    PendingAssignment assignment;
    assignment.command = node ? AssignmentCommand::SetVariable : AssignmentCommand::Evaluate;
    assignment.request_seq = request_seq_of(request);
    assignment.language = *language;
    assignment.frame_id = (*frame)->id;
    assignment.view_text = (*frame)->view_name;
    // A negative line becomes 0; cast directly, -1 would turn into 4294967295.
    assignment.position_number = static_cast<std::uint32_t>(std::max((*frame)->line, 0));
    // The one deadline covers the reads as well as the write, and it is checked again just before
    // the change leaves.
    assignment.deadline = deadline_from_now(state);
    assignment.name_kind = name_form_of(*language);
    if (node) {
        const auto* value = (*arguments)->if_contains("value");
        if (!value || !value->is_string() || value->get_string().empty() ||
            value->get_string().size() > kMaxConsoleBytes)
            co_return std::unexpected(invalid_input_error("Variables-panel edits require a scalar literal"));
        const std::string_view text = value->get_string();
        // A panel edit does not read a right-hand variable, so text that looks like a name is
        // refused. Logical literals can look like names too and are let through.
        if (encoding::is_language_name(*language, text) && !scalar::parse_logical_literal(text))
            co_return std::unexpected(invalid_input_error("Variables-panel edits require a scalar literal"));
        assignment.panel_variable = *node;
        // The expression is preferred because it carries the full path of a structure field, where
        // the name may be the last part alone.
        assignment.target_name = node->expression.empty() ? node->name : node->expression;
        assignment.value = std::string(text);
    } else {
        const auto* expression = (*arguments)->if_contains("expression");
        if (!expression || !expression->is_string())
            co_return std::unexpected(invalid_input_error("invalid evaluate expression"));
        DEBUGGER_CO_TRY(parsed, parse_console_assignment(*language, expression->get_string()));
        assignment.target_name = std::move(parsed->target);
        assignment.value_kind = parsed->value_kind;
        assignment.value = std::move(parsed->value);
    }
    assignment.monitored_text = assignment.target_name;
    assignment.stage = TargetRead{};
    // Built while the assignment is still here, as the next statement moves it into the slot.
    DEBUGGER_CO_TRY(
        payload, monitor_request_payload(0, assignment.target_name, assignment.view_text, assignment.position_number));
    // The slot is filled before the coroutine can suspend. Otherwise another request could be
    // admitted while the monitor is being sent, or its receipt could find no owner.
    state.pending_evaluation = std::move(assignment);
    auto sending = send_inspection(state, kMonitorRequest, base::SecureBuffer(std::span<const std::uint8_t>(*payload)));
    if (auto sent = co_await std::move(sending); !sent) {
        // A monitor that never left leaves nothing to wait for.
        state.pending_evaluation.reset();
        co_return std::unexpected(sent.error());
    }
    co_return Messages{};
}

// The stage decides what the nodes mean: the value after the write, the right-hand variable, or
// the target. For "x = 5" the first receipt brings x, 5 is parsed for its type and the change is
// queued; the second brings x read back and gives the answer.
Result<Messages> set_variable(NativeRuntimeState& state, PendingAssignment assignment,
                              const std::vector<protocol::VariableNode>& nodes, const protocol::Message& failure,
                              std::uint32_t) {
    if (assignment.read_unverified)
        return failed(state, assignment, ErrorCategory::Data, {{"reason", "hostConsoleFailure"}});
    if (auto* change = std::get_if<Change>(&assignment.stage)) {
        // Whatever the answer, the program's values may differ from what the
        // client was shown: the Locals are read again, while the references
        // handed out stay valid for the next change. The Watch and evaluated
        // results keep theirs too and show the value read back; when none
        // names the variable, what they hold is unknown and they go.
        locals::set_aside_for_change(state.locals_selection);
        if (!failure && nodes.size() == 1 && same_variable(change->target, nodes.front()))
            evaluated::show_changed_value(state, nodes.front());
        else evaluated::forget_evaluated_values(state);
        // A refusal is tested before the node count, so the user gets the host's message id rather
        // than a missing read-back.
        if (failure) {
            json::object diagnostics{{"reason", "changeRefused"}, {"hostMessage", failure->message_id}};
            return failed(state, assignment, ErrorCategory::Data, std::move(diagnostics));
        }
        if (nodes.size() != 1) return failed(state, assignment, ErrorCategory::Data, {{"reason", "readBackMissing"}});
        return answer_change(state, assignment, *change, nodes.front());
    }
    // Both kinds of read need exactly one variable; none or several leave no value to work with.
    if (failure || nodes.size() != 1) {
        json::object diagnostics{{"reason", "variableUnreadable"}};
        if (failure) diagnostics["hostMessage"] = failure->message_id;
        return failed(state, assignment, ErrorCategory::Data, std::move(diagnostics));
    }
    const auto& node = nodes.front();
    // The node is now the right-hand variable, so the target checks below do not apply to it; the
    // target passed them in the step before.
    if (auto* rhs = std::get_if<RhsRead>(&assignment.stage)) {
        // A copy, because rhs points into the assignment that is moved into queue_change two
        // statements later.
        const auto target = rhs->target;
        auto value = scalar::scalar_from_variable(assignment.language, target, node);
        if (!value)
            return failed(state, assignment, ErrorCategory::InvalidInput, {{"reason", value.error().display()}});
        return queue_change(state, std::move(assignment), target, std::move(*value));
    }
    if (!matches_assignment_target(assignment, node))
        return failed(state, assignment, ErrorCategory::Conflict, {{"reason", "targetIdentity"}});
    // A panel edit is held to the variable the user saw: the name match above would accept one
    // with another type or other bounds.
    if (assignment.panel_variable && target_identity_differs(*assignment.panel_variable, node))
        return failed(state, assignment, ErrorCategory::Conflict, {{"reason", "targetIdentity"}});
    if (!scalar::is_assignable_scalar(assignment.language, node))
        return failed(state, assignment, ErrorCategory::Unsupported, {{"reason", "targetNotScalar"}});
    assignment.target_type = node.type_code;
    // For "x = y" the target is kept in the stage and y is read next. The expected event and mode
    // stay those of a monitor, so the second receipt is matched like the first.
    if (assignment.value_kind == ValueKind::Reference) {
        if (auto queued = queue_monitor(state, assignment, assignment.value); !queued)
            return failed(state, assignment, ErrorCategory::Data, {{"reason", "valueNotEncodable"}});
        assignment.stage = RhsRead{node};
        state.pending_evaluation = std::move(assignment);
        return Messages{};
    }
    // A literal can be converted only now, because its form depends on the type the server
    // reported for the target.
    auto value = scalar::parse_scalar_literal(assignment.language, node, assignment.value);
    if (!value) return failed(state, assignment, ErrorCategory::InvalidInput, {{"reason", value.error().display()}});
    return queue_change(state, std::move(assignment), node, std::move(*value));
}

// The last check before the bytes go out. An error leaves the change unmarked, so diagnostics
// still report it as not sent.
Result<void> verify_variable_change_write(NativeRuntimeState& state, std::span<const std::uint8_t> payload) {
    if (!state.pending_evaluation) return std::unexpected(protocol_error("variable change lacks ownership"));
    auto* assignment = std::get_if<PendingAssignment>(&*state.pending_evaluation);
    // The change was made at this stop, in this frame, and within its time.
    auto frame = verified_stop_position(state);
    if (!frame) return std::unexpected(std::move(frame).error());
    if (assignment && (*frame)->id != assignment->frame_id)
        return std::unexpected(invalid_input_error("stale, foreign or unsupported native frameId"));
    // A missing clock counts as expired, and so does a time exactly at the deadline.
    if (assignment && (state.clock == nullptr || state.clock->now() >= assignment->deadline))
        return std::unexpected(protocol_error("original assignment deadline expired"));
    auto* change = assignment ? std::get_if<Change>(&assignment->stage) : nullptr;
    // Catches a slot held by another kind of evaluation, an assignment not yet at its write, a
    // second sending of the same change, and bytes that differ from those hashed in queue_change.
    if (!change || change->sent || sha256_digest(payload) != change->write_digest)
        return std::unexpected(protocol_error("variable change write differs from retained transaction"));
    // The write takes the number after the channel's last change: 5 when the channel stands at 4,
    // and 1 when there is no channel state.
    const std::uint64_t last =
        state.channel_state ? server::channel::read_channel_status(*state.channel_state).variable_change_sequence : 0;
    // Adding 1 to the largest value would wrap to 0 and make the write look older than earlier
    // ones.
    if (last == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(protocol_error("variable change sequence exhausted"));
    change->sent = true;
    change->write_sequence = last + 1;
    return {};
}

// Has one fixed text per command; the particular reason travels in the diagnostics, which are left
// out when empty.
json::object verify_assignment(const NativeRuntimeState&, std::int32_t request_seq, AssignmentCommand command,
                               ErrorCategory category, const json::object& diagnostics) {
    const std::string_view text = command == AssignmentCommand::SetVariable
                                      ? "Native variable change was not completed or verified"
                                      : "Native console assignment was not completed or verified";
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = true;
    details.variables["origin"] = "engine";
    if (!diagnostics.empty()) details.diagnostics = diagnostics;
    return session::error_response(request_seq, command_name(command), text, category, details);
}

// The event must be the awaited one and the mode must belong to it: 1513 needs mode 2, a monitor
// receipt mode 0. Nodes and failure are not looked at, so a failed receipt still reaches
// set_variable and is answered there.
bool matches_pending_assignment(const PendingAssignment& assignment, std::uint32_t event, std::uint32_t mode,
                                const std::vector<protocol::VariableNode>&, bool) {
    if (event != assignment.expected_event) return false;
    return event == kChangeReceipt ? mode == 2 : mode == 0;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment
