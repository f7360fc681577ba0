/*
 * Serves `evaluate` by asking the host for one monitor value, and turns the receipt that comes
 * back later into the client's answer. The request side checks the expression against the view's
 * language, leaves one read in `state.pending_evaluation`, sends it and returns no messages. The
 * receipt side is called with that read already taken out of the state: the receipt is matched
 * first, then applied. An accepted value is stored in `state.watch_roots` under its normalized
 * name, where child references and the evaluated scope find it. Assignments typed in the console
 * are handed to the assignment code instead.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/evaluated.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/measure.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/bytes.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;
using base::async::Awaitable;
using zezuz::ErrorCategory;

namespace {

constexpr std::uint32_t kMonitorRequest = 514;
constexpr std::size_t kMaxExpressionBytes = 4096;

// Only the upper 16 bits of the language code choose the form: 0x00170003 shifts to 0x17 and gives
// UpperCase, whatever the lower half holds. An unlisted code keeps names as written.
NameForm form_of_view(std::uint32_t code) {
    switch (code >> 16) {
        case 0x17:
            return NameForm::UpperCase;
        case 0x6:
            return NameForm::ClVariable;
        case 0x5:
            return NameForm::CIdentity;
        default:
            return NameForm::AsWritten;
    }
}

// A missing or non-string context counts as "watch", so such a request can never assign, since
// assignments need "repl". The view returned may point into `arguments`, which must outlive it.
std::string_view context_of(const json::object& arguments) {
    const auto* context = arguments.if_contains("context");
    return context && context->is_string() ? std::string_view(context->get_string()) : std::string_view("watch");
}

json::object unavailable_response(std::int32_t request_seq, std::string_view text, bool show_user) {
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = show_user;
    return session::error_response(request_seq, "evaluate", text, ErrorCategory::Data, details);
}

// An expression `evaluate` reads: an identifier, or a member or indexed
// path the way the view's language names variables (what the adapter gives
// as `evaluateName`: C and C++ views name members and elements rec.item[3],
// ILE RPG and the views read as written CUST.CITY and ITEMS(3)).
Result<void> readable_expression(NameForm form, std::string_view text) {
    // A plain identifier passes for every form, so the rules below concern paths only. Text that
    // is valid in both path syntaxes is not refused for a non-C view here; it falls through to the
    // form check further down.
    if (watch::is_native_identifier(text)) return {};
    if (watch::is_valid_watch_expression(text)) {
        if (form == NameForm::CIdentity) return {};
        if (!watch::is_valid_rpg_path(text))
            return std::unexpected(unsupported_error("member and indexed Watch reads require a native C view"));
    }
    // CL views match neither path rule, so they read plain identifiers only.
    if (watch::is_valid_rpg_path(text) && (form == NameForm::UpperCase || form == NameForm::AsWritten)) return {};
    return std::unexpected(unsupported_error("only read-only native identifiers are supported"));
}

}  // namespace

// Walks child positions down from the stored root: path {2, 0} is the first child of the root's
// third child, and an empty path is the root itself. Null means the name is not kept or a position
// is out of range, as after a smaller value replaced it. The pointer leads into
// `state.watch_roots`, so don't hold it across a change to that entry.
const protocol::VariableNode* watch_node(const NativeRuntimeState& state, const WatchRootPath& path) {
    const auto root = state.watch_roots.find(path.root);
    if (root == state.watch_roots.end()) return nullptr;
    const auto* node = &root->second;
    for (const auto position : path.path) {
        if (position >= node->children.size()) return nullptr;
        node = &node->children[position];
    }
    return node;
}

// The order of the appends is the wire layout: mode, two fixed words, the expression, the view
// name, then the line. A string that cannot be encoded fails the whole payload, so nothing partial
// is returned.
Result<std::vector<std::uint8_t>> monitor_request_payload(std::uint32_t mode, std::string_view text,
                                                          std::string_view view, std::uint32_t line) {
    base::SecureBuffer payload;
    base::append_u32(payload, mode);
    base::append_u32(payload, 0);
    base::append_u32(payload, 1);
    if (auto r = encode_request_string(payload, text); !r) return std::unexpected(r.error());
    if (auto r = encode_request_string(payload, view); !r) return std::unexpected(r.error());
    base::append_u32(payload, line);
    return std::vector<std::uint8_t>(payload.data(), payload.data() + payload.size());
}

Awaitable<Result<std::optional<std::vector<json::object>>>> evaluate_request(NativeRuntimeState& state,
                                                                             const json::object& request) {
    using Answer = std::optional<std::vector<json::object>>;
    DEBUGGER_CO_TRY(arguments, require_arguments(request));
    const auto* expression = (*arguments)->if_contains("expression");
    // The limit counts bytes, not characters.
    if (!expression || !expression->is_string() || expression->get_string().empty() ||
        expression->get_string().size() > kMaxExpressionBytes)
        co_return std::unexpected(invalid_input_error("invalid or oversized evaluate expression"));
    const std::string_view text = expression->get_string();
    const auto context = context_of(**arguments);
    DEBUGGER_CO_TRY(frame, verified_stop_position(state));
    if (const auto* frame_id = (*arguments)->if_contains("frameId")) {
        DEBUGGER_CO_TRY(id, parse_dap_reference(frame_id));
        // Only the stopped frame can be evaluated. An id of another frame in `state.frames` gets
        // an "unavailable" answer, while an id found in no frame is an error. Without a frameId
        // the stopped frame is used.
        if (*id != (*frame)->id) {
            if (std::none_of(state.frames.begin(), state.frames.end(),
                             [&](const NativeFrame& f) { return f.id == *id; }))
                co_return std::unexpected(invalid_input_error("stale, foreign or unsupported native frameId"));
            co_return Answer(std::vector<json::object>{locals_unavailable_response(
                request_seq_of(request), "evaluate", LocalsUnavailableReason::UnavailableFrame)});
        }
    }
    // Tested before the readable-expression check, which accepts only identifiers and paths. The
    // overlap checks further down are not applied to an assignment here.
    if (watch::is_assignment_expression(text)) {
        if (context != "repl")
            co_return std::unexpected(unsupported_error("assignments require explicit Debug Console input"));
        auto assigning = assignment::console_assignment(state, request, std::nullopt);
        DEBUGGER_CO_TRY(messages, co_await std::move(assigning));
        co_return Answer(std::move(*messages));
    }
    const auto form = form_of_view((*frame)->language);
    if (auto readable = readable_expression(form, text); !readable) co_return std::unexpected(readable.error());
    // A CL frame's Locals are read one value at a time: an evaluation waits
    // for the value read in flight, and takes its turn before the next one.
    if (state.pending_evaluation && std::holds_alternative<locals::cl::ClValueRead>(*state.pending_evaluation))
        co_return locals::cl::queue_identifier_evaluation(state, request, text);
    // A Locals read marked `cl` does not block an evaluation by itself; any other Locals read in
    // flight does.
    const auto& locals_read = state.locals_selection.pending_inspection;
    if (state.pending_evaluation || (locals_read && !locals_read->cl) || state.evaluated_inspection.read ||
        state.breakpoint_write)
        co_return std::unexpected(conflict_error("native evaluation cannot overlap another value read"));
    if (state.dead_inspections & static_cast<std::uint8_t>(InspectionKind::Evaluation))
        co_return std::unexpected(conflict_error("native evaluation expired at this stop"));

    EvaluationRead read;
    read.deadline = deadline_from_now(state);
    read.name = normalize_variable_name(form, text);
    read.view_name = (*frame)->view_name;
    read.request_seq = request_seq_of(request);
    read.line = (*frame)->line;
    read.console = context == "repl";
    read.name_form = form;
    read.hover = context == "hover";
    // A negative line is clamped to 0 before the cast; -1 would otherwise become 4294967295.
    DEBUGGER_CO_TRY(payload, monitor_request_payload(0, read.name, read.view_name,
                                                     static_cast<std::uint32_t>(std::max(read.line, 0))));
    // Stored before the send suspends, so a receipt can find its read and another evaluation
    // arriving meanwhile is refused as overlapping.
    state.pending_evaluation = std::move(read);
    auto sending = send_inspection(state, kMonitorRequest, base::SecureBuffer(std::span<const std::uint8_t>(*payload)));
    if (auto sent = co_await std::move(sending); !sent) {
        // Without this reset, the unsent read would make later evaluations at this stop fail as
        // overlapping.
        state.pending_evaluation.reset();
        co_return std::unexpected(sent.error());
    }
    // An empty list means the request was taken and its answer follows with the receipt; it
    // differs from an empty optional, which means the command was not handled.
    co_return Answer(std::vector<json::object>{});
}

bool receipt_matches_evaluation(const EvaluationRead& read, std::uint32_t mode, std::uint32_t second,
                                const std::vector<protocol::VariableNode>& nodes, bool failure) {
    if (mode != read.refresh || second != 0) return false;
    // A failed or empty receipt has no node to compare, so the two numbers alone decide. It still
    // counts as this read's receipt and is answered as unavailable.
    if (failure || nodes.empty()) return true;
    const auto& node = nodes.front();
    // Either the node's name or its expression may match, compared under the name form the request
    // was made with.
    return names_equal(read.name_form, node.name, read.name) || names_equal(read.name_form, node.expression, read.name);
}

Result<std::vector<json::object>> apply_evaluation_receipt(NativeRuntimeState& state, EvaluationRead read,
                                                           const std::vector<protocol::VariableNode>& nodes,
                                                           bool failure) {
    // `draining` marks a read whose receipt must not be believed, set after a console failure or
    // an oversized tree. The request still gets its answer, but no value is stored.
    if (read.draining || failure || nodes.size() != 1)
        return std::vector<json::object>{
            unavailable_response(read.request_seq, "Native value is unavailable at this stop", read.console)};
    const auto& node = nodes.front();
    // The name stays registered as a monitor for the rest of the stop.
    state.registered_monitors.insert({read.view_name, read.line, read.name});
    // The values kept by name at this stop stay within the retained-tree
    // budget together; an older value of this name is replaced, so it does
    // not count.
    auto kept = locals::measure_children(state.watch_roots, locals::measure_tree(node));
    // If the kept roots total 100 nodes, 10 of them under this name, and the new tree has 12, the
    // budget is checked against 112 - 10 = 102.
    if (const auto older = state.watch_roots.find(read.name); older != state.watch_roots.end()) {
        const auto replaced = locals::measure_tree(older->second);
        kept.nodes -= replaced.nodes;
        kept.text_bytes -= replaced.text_bytes;
    }
    // Refused before the insert, so an older value of this name stays in place with its references
    // and pages.
    if (!locals::within_retained_budget(kept))
        return std::vector<json::object>{
            unavailable_response(read.request_seq, "Native value is unavailable at this stop", read.console)};
    state.watch_roots.insert_or_assign(read.name, node);
    // A value read in full before, and the array pages read before, belong
    // to the earlier evaluation.
    ++state.evaluated_inspection.evaluation_generations[read.name];
    evaluated::forget_evaluated_windows(state, read.name);
    json::object body;
    body["result"] = locals::value_preview(node.value);
    // An array's elements are read a page at a time under its reference.
    const auto bounds = locals::array_bounds_of(node);
    // Reference 0 tells the client there is nothing to expand.
    std::int32_t reference = 0;
    if (!node.children.empty() || bounds) {
        DEBUGGER_TRY(drawn, evaluated::reference_for(state, WatchRootPath{read.name, {}}));
        reference = *drawn;
    }
    body["variablesReference"] = reference;
    if (state.client_capabilities[1])
        if (const auto type = locals::native_type_name(node.type_code)) body["type"] = *type;
    if (state.client_capabilities[0] && reference != 0) {
        // Both bounds are inclusive: 0 to 9 gives 9 - 0 + 1 = 10. The upper bound is widened to 64
        // bits first, so a wide range does not overflow the subtraction.
        if (bounds) body["indexedVariables"] = std::int64_t{bounds->second} - bounds->first + 1;
        else body["namedVariables"] = node.children.size();
    }
    if (!node.expression.empty()) body["evaluateName"] = node.expression.view();
    // The value is already stored by now, so an error while building the response does not take it
    // back.
    DEBUGGER_TRY(response,
                 bounded_response(state, session::success_response(read.request_seq, "evaluate", std::move(body))));
    return one_message(std::move(*response));
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
