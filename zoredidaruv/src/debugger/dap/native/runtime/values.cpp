#include "zoredidaruv/src/debugger/dap/native/runtime/values.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/evaluated.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include <boost/json/array.hpp>

#include <limits>

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;
using base::async::Awaitable;
using zezuz::ErrorCategory;
using Answer = std::optional<Messages>;

namespace {

Result<std::int64_t> paging_number(const json::object& arguments, std::string_view key) {
    const auto* value = arguments.if_contains(key);
    if (!value) return 0;
    const auto number = arguments::integer_value(value);
    if (!number || *number < 0 || *number > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(invalid_input_error("invalid variable page range"));
    return *number;
}

// The page a `variables` request asks for: its filter, then `start` and
// `count` (0 or absent: no limit), a page of at most 256 children, and paging
// only for a client that announced it at initialize.
Result<locals::VariablesArguments> variable_page(const NativeRuntimeState& state, const json::object& arguments) {
    locals::VariablesArguments window;
    if (const auto* filter = arguments.if_contains("filter")) {
        if (filter->is_string() && filter->get_string() == "named") window.filter = locals::VariableFilter::Named;
        else if (filter->is_string() && filter->get_string() == "indexed") window.filter = locals::VariableFilter::Indexed;
        else return std::unexpected(invalid_input_error("invalid variable filter"));
    }
    DEBUGGER_TRY(start, paging_number(arguments, "start"));
    DEBUGGER_TRY(count, paging_number(arguments, "count"));
    if (*start + *count > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(invalid_input_error("invalid variable page range"));
    if (*count > locals::kMaxPageElements)
        return std::unexpected(invalid_input_error("variable page count exceeds 256; use smaller explicit pages"));
    if ((*start != 0 || *count != 0) && !state.client_capabilities[0])
        return std::unexpected(unsupported_error("variable paging was not negotiated"));
    window.start = static_cast<std::uint32_t>(*start);
    if (*count > 0) window.count = static_cast<std::uint32_t>(*count);
    return window;
}

// "Evaluated expressions": the results evaluated at this stop, by expression.
// The scope holds no indexed children; `start` and `count` page its rows.
Result<json::object> answer_evaluated_scope(NativeRuntimeState& state, std::int32_t request_seq,
                                            const locals::VariablesArguments& window) {
    json::array rows;
    std::uint64_t position = 0;
    for (const auto& [name, node] : state.watch_roots) {
        if (window.filter == locals::VariableFilter::Indexed) break;
        const auto at = position++;
        if (at < window.start) continue;
        if (window.count && at >= std::uint64_t{window.start} + *window.count) break;
        json::object row{{"name", name}, {"value", locals::value_preview(node.value)}, {"variablesReference", 0}};
        for (const auto& [reference, path] : state.watch_references)
            if (path.root == name && path.path.empty()) row["variablesReference"] = reference;
        if (const auto bounds = locals::array_bounds_of(node); bounds && state.client_capabilities[0])
            row["indexedVariables"] = std::int64_t{bounds->second} - bounds->first + 1;
        if (state.client_capabilities[1])
            if (const auto type = locals::native_type_name(node.type_code)) row["type"] = *type;
        rows.emplace_back(std::move(row));
    }
    return bounded_response(state,
                            session::success_response(request_seq, "variables", json::object{{"variables", rows}}));
}

// The Locals a reference of a Variables-panel edit belongs to: those
// captured now, or those captured before a change at this stop dropped them
// (the reference was handed out then and still names its variable); none for
// a reference of neither.
const locals::LocalsSelection* locals_of_reference(const NativeRuntimeState& state, std::int32_t container) {
    const auto holds = [container](const locals::LocalsSelection& selection) {
        return selection.locals_scope_reference == container || locals::contains_reference(selection, container);
    };
    const auto& live = state.locals_selection;
    const bool captured = live.roots || live.indexed_table;
    if (holds(live) && (captured || !live.before_change)) return &live;
    for (const auto* aside = live.before_change.get(); aside; aside = aside->before_change.get())
        if (holds(*aside)) return aside;
    return holds(live) ? &live : nullptr;
}

// Whether two children of an array's pages are the same element: both
// nodes of pages, the same variable in everything but the value shown.
bool same_element(const locals::LocalsSelection& selection, const locals::LocalsHandle& one,
                  const locals::LocalsHandle& other) {
    if (!std::holds_alternative<locals::WindowPath>(one) || !std::holds_alternative<locals::WindowPath>(other))
        return false;
    const auto first = locals::resolve_locals_path(selection, one);
    const auto second = locals::resolve_locals_path(selection, other);
    return first && second && !(*first)->expression.empty() && !assignment::target_identity_differs(**first, **second);
}

// The Locals or evaluated node a Variables-panel edit names.
Result<protocol::VariableNode> edited_node(const NativeRuntimeState& state, std::int32_t container,
                                           std::string_view name) {
    const auto* locals_selection = locals_of_reference(state, container);
    if (!locals_selection) return evaluated::find_evaluated_variable(state, container, name);
    const auto& selection = *locals_selection;
    // Only the stopped frame's variables can be changed: a change is made
    // where the program stands, and a caller's variable of the same name
    // would be the stopped procedure's.
    if (!selection.selection) return std::unexpected(invalid_input_error("Locals frame unavailable"));
    if (auto frame = frame_by_id(state, *selection.selection); !frame) return std::unexpected(frame.error());
    DEBUGGER_TRY(children, locals::container_children(selection, container));
    std::optional<locals::LocalsHandle> hit;
    for (const auto& child : *children) {
        DEBUGGER_TRY(matches, locals::child_matches_name(selection, child, name, std::nullopt));
        if (!*matches) continue;
        if (hit) {
            // An element kept in two pages of other bounds (read at
            // different times) is one variable, named once.
            if (same_element(selection, *hit, child)) continue;
            return std::unexpected(invalid_input_error("variable name is ambiguous in its container"));
        }
        hit = child;
    }
    if (!hit) return std::unexpected(invalid_input_error("variable is not in the captured container"));
    if (std::holds_alternative<locals::IndexedRow>(*hit))
        return std::unexpected(unsupported_error("variables of a large Locals tree cannot be edited"));
    DEBUGGER_TRY(node, locals::resolve_locals_path(selection, *hit));
    // A structure or an array is refused before anything is asked of the host.
    if (!(*node)->children.empty() || (*node)->type_code == locals::kStructureType ||
        (*node)->type_code == locals::kArrayType)
        return std::unexpected(invalid_input_error("aggregate variables cannot be edited as scalars"));
    return **node;
}

Awaitable<Result<Answer>> variables_request(NativeRuntimeState& state, const json::object& request) {
    DEBUGGER_CO_TRY(stop, stop_is_verified(state));
    DEBUGGER_CO_TRY(arguments, require_arguments(request));
    DEBUGGER_CO_TRY(reference, parse_dap_reference((*arguments)->if_contains("variablesReference")));
    DEBUGGER_CO_TRY(page, variable_page(state, **arguments));
    const auto window = *page;
    const auto seq = request_seq_of(request);
    if (state.evaluated_scope_reference == *reference) {
        DEBUGGER_CO_TRY(response, answer_evaluated_scope(state, seq, window));
        co_return Answer(one_message(std::move(*response)));
    }
    if (evaluated::holds_reference(state, *reference)) {
        auto answering = evaluated::answer_evaluated_variables(state, seq, *reference, window);
        DEBUGGER_CO_TRY(messages, co_await std::move(answering));
        co_return Answer(std::move(*messages));
    }
    auto admitting = locals::selected::admit_locals_request(state, seq, *reference, window);
    DEBUGGER_CO_TRY(messages, co_await std::move(admitting));
    co_return Answer(std::move(*messages));
}

Awaitable<Result<Answer>> set_variable_request(NativeRuntimeState& state, const json::object& request) {
    DEBUGGER_CO_TRY(stop, stop_is_verified(state));
    DEBUGGER_CO_TRY(arguments, require_arguments(request));
    DEBUGGER_CO_TRY(reference, parse_dap_reference((*arguments)->if_contains("variablesReference")));
    const auto* name = (*arguments)->if_contains("name");
    if (!name || !name->is_string() || name->get_string().empty() || name->get_string().size() > 4096 ||
        std::string_view(name->get_string()).find('\0') != std::string_view::npos)
        co_return std::unexpected(invalid_input_error("invalid variable name"));
    DEBUGGER_CO_TRY(node, edited_node(state, *reference, name->get_string()));
    auto assigning = assignment::console_assignment(state, request, std::move(*node));
    DEBUGGER_CO_TRY(messages, co_await std::move(assigning));
    co_return Answer(std::move(*messages));
}

// A page of an array's elements for the Locals read in flight; a page kept
// takes the receipt's node. A receipt of packed elements that is plainly
// the window asked for is kept packed (its nodes made only if something
// reads them); any other has its nodes made here and is decided by them.
Result<Messages> apply_window_receipt(NativeRuntimeState& state, protocol::VariablesEvent& event) {
    auto& selection = state.locals_selection;
    const bool packed = selection.pending_inspection && selection.pending_inspection->array_window &&
                        !selection.pending_inspection->draining &&
                        locals::packed_window_accepted(selection.pending_inspection->array_window->request, event);
    if (!packed) protocol::unpack_window(event);
    if (state.evaluated_inspection.read && !selection.pending_inspection)
        return evaluated::apply_evaluated_window_receipt(state, event);
    if (!selection.pending_inspection || !selection.pending_inspection->array_window)
        return std::unexpected(protocol_error("unsolicited native array window receipt"));
    auto read = std::move(*selection.pending_inspection);
    selection.pending_inspection.reset();
    const auto& record = *read.array_window;
    if (read.draining || event.message || event.nodes.size() != 1)
        return Messages{locals::locals_unreadable_response(read.request_seq)};
    auto& node = event.nodes.front();
    if (!packed)
        if (auto refusal = locals::array_window_refusal(read.request_seq, event, record.request))
            return one_message(std::move(*refusal));
    // A packed window measures what its nodes will: the array's node (as yet
    // without children) and the elements' texts (each character a byte).
    auto measure = locals::measure_tree(node);
    if (packed) {
        measure.nodes += event.packed->size();
        measure.text_bytes += event.packed->text_bytes;
    }
    if (!locals::make_room_for_window(selection, measure, record.handle))
        return Messages{locals::budgeted_variables_response(read.request_seq)};
    selection.totals.nodes += measure.nodes;
    selection.totals.text_bytes += measure.text_bytes;
    std::uint32_t number = 0;
    if (!selection.locals_windows.empty()) number = selection.locals_windows.rbegin()->first + 1;
    selection.locals_windows.emplace(
        number, locals::ExpandedArrayWindow{std::move(node), record.handle, record.request.first, record.request.last,
                                            measure, std::move(event.packed)});
    // The page a node of Locals captured before a change lies in: the
    // request is served again, the node now placed in this capture.
    if (selection.awaiting_place.contains(record.reference)) {
        selection.locals_queue.push_front(
            locals::QueuedLocalsRequest{read.window, read.deadline, read.request_seq, record.reference, read.frame_key});
        return Messages{};
    }
    DEBUGGER_TRY(response, locals::render_variables_response(state, read.request_seq, record.reference, read.window));
    return one_message(std::move(*response));
}

Result<Messages> apply_monitor_receipt(NativeRuntimeState& state, const protocol::MonitorsEvent& event) {
    if (!state.pending_evaluation) return std::unexpected(protocol_error("unsolicited native monitor receipt"));
    auto pending = std::move(*state.pending_evaluation);
    state.pending_evaluation.reset();
    const bool failure = event.message.has_value();
    if (auto* read = std::get_if<EvaluationRead>(&pending)) {
        if (!receipt_matches_evaluation(*read, event.number1, event.number2, event.nodes, failure))
            return std::unexpected(protocol_error("native monitor receipt does not match the evaluation"));
        return apply_evaluation_receipt(state, std::move(*read), event.nodes, failure);
    }
    if (auto* change = std::get_if<assignment::PendingAssignment>(&pending)) {
        if (!assignment::matches_pending_assignment(*change, 1511, event.number1, event.nodes, failure))
            return std::unexpected(protocol_error("native monitor receipt does not match the assignment"));
        return assignment::set_variable(state, std::move(*change), event.nodes, event.message, 0);
    }
    if (auto* read = std::get_if<locals::cl::ClValueRead>(&pending)) {
        if (!locals::cl::receipt_matches_cl_read(*read, event.number1, event.number2, event.nodes, failure))
            return std::unexpected(protocol_error("native monitor receipt does not match the CL value read"));
        return locals::cl::apply_cl_value_receipt(state, std::move(*read), event.nodes, failure);
    }
    return std::unexpected(protocol_error("unsolicited native monitor receipt"));
}

Result<Messages> apply_change_receipt(NativeRuntimeState& state, const protocol::VariableModifiedEvent& event) {
    auto* change =
        state.pending_evaluation ? std::get_if<assignment::PendingAssignment>(&*state.pending_evaluation) : nullptr;
    if (!change || !assignment::matches_pending_assignment(*change, 1513, event.number1, {}, false) ||
        event.number2 != 0)
        return std::unexpected(protocol_error("unsolicited native variable change receipt"));
    auto taken = std::move(*change);
    state.pending_evaluation.reset();
    return assignment::set_variable(state, std::move(taken), {event.node}, event.message, 0);
}

// A receipt whose tree breaches the decoder's per-event limit. The
// read-only evaluation or CL value read it answers fails alone, as a receipt
// that cannot be trusted does (nothing of the tree is kept), and the
// session goes on. For an assignment, whose read-back verifies its write,
// for a receipt nothing waits for, and for one that does not match what
// waits, the session ends.
Result<Messages> apply_oversized_receipt(NativeRuntimeState& state, const protocol::OversizedTreeEvent& event) {
    const auto over_limit = [] {
        return std::unexpected(protocol_error("debugger variable tree exceeds its limit"));
    };
    if (event.kind != protocol::kMonitors || !state.pending_evaluation) return over_limit();
    const std::vector<protocol::VariableNode> head{event.first};
    if (auto* read = std::get_if<EvaluationRead>(&*state.pending_evaluation)) {
        if (!receipt_matches_evaluation(*read, event.number1, event.number2, head, false)) return over_limit();
        auto taken = std::move(*read);
        state.pending_evaluation.reset();
        taken.draining = true;
        return apply_evaluation_receipt(state, std::move(taken), {}, false);
    }
    if (auto* read = std::get_if<locals::cl::ClValueRead>(&*state.pending_evaluation)) {
        // The value read compares the receipt's last node, known here only when it is the first.
        if (event.count != 1 || !locals::cl::receipt_matches_cl_read(*read, event.number1, event.number2, head, false))
            return over_limit();
        auto taken = std::move(*read);
        state.pending_evaluation.reset();
        taken.draining = true;
        return locals::cl::apply_cl_value_receipt(state, std::move(taken), {}, false);
    }
    return over_limit();
}

}  // namespace

Awaitable<Result<std::optional<Messages>>> dispatch_value_request(NativeRuntimeState& state,
                                                                  const json::object& request) {
    const auto command = command_text(request);
    if (command == "variables") {
        auto answering = variables_request(state, request);
        co_return co_await std::move(answering);
    }
    if (command == "evaluate") {
        auto answering = evaluate_request(state, request);
        co_return co_await std::move(answering);
    }
    if (command == "setVariable") {
        auto answering = set_variable_request(state, request);
        co_return co_await std::move(answering);
    }
    co_return Answer();
}

Result<std::optional<Messages>> apply_value_event(NativeRuntimeState& state, protocol::NativeEvent& event) {
    const bool values = std::holds_alternative<protocol::LocalsEvent>(event) ||
                        std::holds_alternative<protocol::LocalsHeaderEvent>(event) ||
                        std::holds_alternative<protocol::IndexedLocalsEvent>(event) ||
                        std::holds_alternative<protocol::VariablesEvent>(event) ||
                        std::holds_alternative<protocol::MonitorsEvent>(event) ||
                        std::holds_alternative<protocol::VariableModifiedEvent>(event) ||
                        std::holds_alternative<protocol::OversizedTreeEvent>(event);
    if (!values) return Answer();
    if (drop_expired_receipt(state, event)) return Answer(Messages{});
    if (auto* window = std::get_if<protocol::VariablesEvent>(&event)) {
        DEBUGGER_TRY(messages, apply_window_receipt(state, *window));
        return Answer(std::move(*messages));
    }
    if (const auto* monitor = std::get_if<protocol::MonitorsEvent>(&event)) {
        DEBUGGER_TRY(messages, apply_monitor_receipt(state, *monitor));
        return Answer(std::move(*messages));
    }
    if (const auto* change = std::get_if<protocol::VariableModifiedEvent>(&event)) {
        DEBUGGER_TRY(messages, apply_change_receipt(state, *change));
        return Answer(std::move(*messages));
    }
    if (const auto* oversized = std::get_if<protocol::OversizedTreeEvent>(&event)) {
        DEBUGGER_TRY(messages, apply_oversized_receipt(state, *oversized));
        return Answer(std::move(*messages));
    }
    DEBUGGER_TRY(messages, locals::apply_locals_receipt(state, std::move(event)));
    return Answer(std::move(*messages));
}

bool mark_console_failure(NativeRuntimeState& state) {
    // A log message's variable: its monitor receipt carries the failure.
    if (state.retained_breakpoint_stop) return true;
    if (state.pending_evaluation) {
        // A change already written is not a read: its outcome stays unknown.
        if (const auto* change = std::get_if<assignment::PendingAssignment>(&*state.pending_evaluation))
            if (std::holds_alternative<assignment::Change>(change->stage)) return false;
        std::visit(
            [](auto& pending) {
                if constexpr (requires { pending.draining; }) pending.draining = true;
                else pending.read_unverified = true;
            },
            *state.pending_evaluation);
        return true;
    }
    if (auto& read = state.locals_selection.pending_inspection) {
        read->draining = true;
        return true;
    }
    if (auto& read = state.evaluated_inspection.read) {
        read->draining = true;
        return true;
    }
    return false;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
