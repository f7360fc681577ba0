#include "zoredidaruv/src/debugger/dap/native/runtime/evaluated.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace zoredidaruv::debugger::dap::native::runtime::evaluated {

namespace json = boost::json;
using base::async::Awaitable;
using zezuz::ErrorCategory;

namespace {

constexpr std::uint32_t kEvaluatedWindowRequest = 516;

const std::string& root_name_of(const EvaluatedHandle& handle) {
    if (const auto* root = std::get_if<WatchRootPath>(&handle)) return root->root;
    return std::get<EvaluationPath>(handle).name;
}

EvaluatedHandle evaluated_child(const EvaluatedHandle& parent, std::uint64_t position) {
    return std::visit(
        [&](auto handle) -> EvaluatedHandle {
            handle.path.push_back(position);
            return handle;
        },
        parent);
}

std::optional<std::uint32_t> retained_window(const EvaluatedInspection& inspection, const EvaluatedHandle& source,
                                             std::int32_t first, std::int32_t last) {
    for (const auto& [number, window] : inspection.retained_windows)
        if (window.source == source && window.first == first && window.last == last)
            return static_cast<std::uint32_t>(number);
    return std::nullopt;
}

// A page of an evaluated array that has to be read before it can be shown.
struct MissingPage {
    EvaluatedHandle handle;
    locals::LocalsNode node;
    std::int32_t first = 0;
    std::int32_t last = 0;
};

struct PendingEvaluatedReference {
    std::size_t row = 0;
    EvaluatedHandle handle;
};

std::optional<std::int32_t> known_reference(const NativeRuntimeState& state, const EvaluatedHandle& handle) {
    if (const auto* root = std::get_if<WatchRootPath>(&handle)) {
        for (const auto& [reference, known] : state.watch_references)
            if (known == *root) return reference;
        return std::nullopt;
    }
    const auto& path = std::get<EvaluationPath>(handle);
    for (const auto& [reference, known] : state.evaluated_inspection.evaluated_references)
        if (known == path) return reference;
    return std::nullopt;
}

std::size_t references_held(const NativeRuntimeState& state) {
    return state.watch_references.size() + state.evaluated_inspection.evaluated_references.size();
}

void record_reference(NativeRuntimeState& state, std::int32_t reference, EvaluatedHandle handle) {
    if (auto* root = std::get_if<WatchRootPath>(&handle))
        state.watch_references.insert_or_assign(reference, std::move(*root));
    else state.evaluated_inspection.evaluated_references.insert_or_assign(reference, std::get<EvaluationPath>(handle));
}

std::optional<EvaluatedHandle> handle_of(const NativeRuntimeState& state, std::int32_t reference) {
    if (const auto found = state.watch_references.find(reference); found != state.watch_references.end())
        return EvaluatedHandle(found->second);
    const auto& references = state.evaluated_inspection.evaluated_references;
    if (const auto found = references.find(reference); found != references.end()) return EvaluatedHandle(found->second);
    return std::nullopt;
}

// The handles a Variables-panel edit may name under an evaluated container:
// the roots of the "Evaluated expressions" scope, in name order, or the
// children of the container's node (an array's elements of its retained
// pages).
Result<std::vector<EvaluatedHandle>> edit_candidates(const NativeRuntimeState& state, std::int32_t container) {
    std::vector<EvaluatedHandle> candidates;
    if (state.evaluated_scope_reference == container) {
        for (const auto& [root, node] : state.watch_roots) candidates.push_back(WatchRootPath{root, {}});
        return candidates;
    }
    const auto handle = handle_of(state, container);
    if (!handle) return std::unexpected(invalid_input_error("stale variable container"));
    DEBUGGER_TRY(node, resolve_evaluated_node(state, *handle));
    if (locals::array_bounds_of(**node)) {
        for (const auto& [number, window] : state.evaluated_inspection.retained_windows) {
            if (window.source != *handle) continue;
            for (std::uint64_t i = 0; i < window.node.children.size(); ++i)
                candidates.push_back(EvaluationPath{root_name_of(*handle), {i}, number});
        }
        return candidates;
    }
    for (std::uint64_t i = 0; i < (*node)->children.size(); ++i) candidates.push_back(evaluated_child(*handle, i));
    return candidates;
}

// The rows of the children, or the page that is still to be read.
Result<std::variant<json::object, MissingPage>> evaluated_page(NativeRuntimeState& state, std::int32_t request_seq,
                                                               std::int32_t reference,
                                                               const locals::VariablesArguments& window) {
    const auto handle = handle_of(state, reference);
    if (!handle) return std::unexpected(invalid_input_error("stale or foreign variablesReference"));
    DEBUGGER_TRY(node, resolve_evaluated_node(state, *handle));

    std::vector<EvaluatedHandle> children;
    if (const auto bounds = locals::array_bounds_of(**node)) {
        DEBUGGER_TRY(page, locals::next_array_page(bounds->first, bounds->second, window));
        if (*page) {
            const auto number = retained_window(state.evaluated_inspection, *handle, (*page)->first, (*page)->second);
            if (!number) return MissingPage{*handle, **node, (*page)->first, (*page)->second};
            const auto& elements =
                state.evaluated_inspection.retained_windows.at(static_cast<std::int32_t>(*number)).node.children;
            for (std::uint64_t i = 0; i < elements.size(); ++i)
                children.push_back(EvaluationPath{root_name_of(*handle), {i}, static_cast<std::int32_t>(*number)});
        }
    } else {
        const bool array = (*node)->type_code == locals::kArrayType;
        const bool disagrees = (window.filter == locals::VariableFilter::Indexed && !array) ||
                               (window.filter == locals::VariableFilter::Named && array);
        if (!disagrees) {
            const std::uint64_t count = (*node)->children.size();
            const std::uint64_t start = std::min<std::uint64_t>(window.start, count);
            const std::uint64_t end = window.count ? std::min<std::uint64_t>(count, start + *window.count) : count;
            for (auto i = start; i < end; ++i) children.push_back(evaluated_child(*handle, i));
        }
    }

    const bool paging = state.client_capabilities[0];
    const bool types = state.client_capabilities[1];
    json::array rows;
    std::vector<PendingEvaluatedReference> pending;
    std::uint64_t total = 0;
    for (const auto& child : children) {
        DEBUGGER_TRY(resolved, resolve_evaluated_node(state, child));
        const auto& n = **resolved;
        const auto bounds = locals::array_bounds_of(n);
        const std::uint64_t count =
            bounds ? static_cast<std::uint64_t>(std::int64_t{bounds->second} - bounds->first + 1) : n.children.size();
        json::object row;
        row["name"] = n.name.view();
        row["value"] = locals::value_preview(n.value);
        std::int32_t child_reference = 0;
        if (count != 0) {
            if (const auto known = known_reference(state, child)) {
                child_reference = *known;
            } else {
                if (references_held(state) + pending.size() >= kMaxEvaluatedReferences)
                    return std::unexpected(data_error("native evaluated variable handle budget exceeded"));
                pending.push_back({rows.size(), child});
                child_reference = locals::kPlaceholderReference;
            }
        }
        row["variablesReference"] = child_reference;
        if (!n.expression.empty()) row["evaluateName"] = n.expression.view();
        if (auto diagnostics = lazy_array_diagnostics(n, bounds.has_value())) row["__zezuz"] = std::move(*diagnostics);
        if (types)
            if (const auto type = locals::native_type_name(n.type_code)) row["type"] = *type;
        if (paging) {
            const bool array_like = bounds.has_value() || n.type_code == locals::kArrayType;
            row["namedVariables"] = array_like ? 0 : n.children.size();
            row["indexedVariables"] = array_like ? count : 0;
        }
        const auto size = message::compact_size(json::value(row), std::numeric_limits<std::uint64_t>::max());
        if (!size) return std::unexpected(protocol_error("could not encode evaluated variable row"));
        total = total > UINT64_MAX - (*size + 1) ? UINT64_MAX : total + *size + 1;
        if (total > state.message_limit)
            return std::unexpected(data_error("native evaluated variable response budget exceeded"));
        rows.emplace_back(std::move(row));
    }
    DEBUGGER_TRY(response, bounded_response(state, session::success_response(request_seq, "variables",
                                                                             json::object{{"variables", rows}})));
    std::vector<std::int32_t> numbers;
    numbers.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        DEBUGGER_TRY(number, allocate_reference());
        numbers.push_back(*number);
    }
    auto& variables = response->at("body").as_object().at("variables").as_array();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        variables[pending[i].row].as_object()["variablesReference"] = numbers[i];
        record_reference(state, numbers[i], std::move(pending[i].handle));
    }
    return std::move(*response);
}

}  // namespace

bool holds_reference(const NativeRuntimeState& state, std::int32_t reference) {
    return state.watch_references.contains(reference) ||
           state.evaluated_inspection.evaluated_references.contains(reference);
}

Result<std::int32_t> reference_for(NativeRuntimeState& state, const EvaluatedHandle& handle) {
    if (const auto known = known_reference(state, handle)) return *known;
    if (references_held(state) >= kMaxEvaluatedReferences)
        return std::unexpected(data_error("native evaluated variable handle budget exceeded"));
    DEBUGGER_TRY(reference, allocate_reference());
    record_reference(state, *reference, handle);
    return *reference;
}

Result<const locals::LocalsNode*> resolve_evaluated_node(const NativeRuntimeState& state,
                                                         const EvaluatedHandle& handle) {
    const locals::LocalsNode* node = nullptr;
    std::string_view child_error;
    const std::vector<std::uint64_t>* path = nullptr;
    if (const auto* root = std::get_if<WatchRootPath>(&handle)) {
        const auto found = state.watch_roots.find(root->root);
        if (found == state.watch_roots.end()) return std::unexpected(invalid_input_error("stale native variable tree"));
        node = &found->second;
        path = &root->path;
        child_error = "stale native variable child";
    } else {
        const auto& window = std::get<EvaluationPath>(handle);
        const auto& windows = state.evaluated_inspection.retained_windows;
        const auto found = windows.find(window.evaluation);
        if (found == windows.end()) return std::unexpected(invalid_input_error("stale evaluated window"));
        node = &found->second.node;
        path = &window.path;
        child_error = "stale evaluated window child";
    }
    for (const auto position : *path) {
        if (position >= node->children.size()) return std::unexpected(invalid_input_error(child_error));
        node = &node->children[position];
    }
    return node;
}

Awaitable<Result<std::vector<json::object>>> answer_evaluated_variables(NativeRuntimeState& state,
                                                                       std::int32_t request_seq,
                                                                       std::int32_t reference,
                                                                       const locals::VariablesArguments& window) {
    using Messages = std::vector<json::object>;
    DEBUGGER_CO_TRY(page, evaluated_page(state, request_seq, reference, window));
    if (auto* response = std::get_if<json::object>(&*page)) co_return one_message(std::move(*response));
    auto& missing = std::get<MissingPage>(*page);

    if (state.pending_evaluation || state.locals_selection.pending_inspection || state.evaluated_inspection.read ||
        state.breakpoint_write)
        co_return std::unexpected(conflict_error("native array inspection cannot overlap another value read"));
    if (state.dead_inspections & static_cast<std::uint8_t>(InspectionKind::EvaluatedRead))
        co_return std::unexpected(conflict_error("native evaluated array read expired at this stop"));
    auto& inspection = state.evaluated_inspection;
    const auto measure = locals::measure_tree(missing.node);
    if (measure.text_bytes + inspection.retained_bytes > kMaxRetainedWindowBytes ||
        measure.nodes + inspection.retained_nodes > kMaxRetainedWindowNodes)
        co_return Messages{locals::budgeted_variables_response(request_seq)};
    DEBUGGER_CO_TRY(frame, verified_stop_position(state));

    EvaluatedRead read;
    read.request = locals::ArrayWindowRequest{std::move(missing.node), missing.first, missing.last, 1};
    read.handle = std::move(missing.handle);
    read.reference = reference;
    read.window = window;
    read.request_seq = request_seq;
    read.frame_id = (*frame)->id;
    read.view_name = (*frame)->view_name;
    read.line = (*frame)->line;
    read.deadline = deadline_from_now(state);
    DEBUGGER_CO_TRY(payload, locals::encode_window_request(read.request));
    inspection.read = std::move(read);
    auto sending = send_inspection(state, kEvaluatedWindowRequest, std::move(*payload));
    if (auto sent = co_await std::move(sending); !sent) {
        state.evaluated_inspection.read.reset();
        co_return std::unexpected(sent.error());
    }
    co_return Messages{};
}

Result<std::vector<json::object>> apply_evaluated_window_receipt(NativeRuntimeState& state,
                                                                 protocol::VariablesEvent& event) {
    using Messages = std::vector<json::object>;
    auto& inspection = state.evaluated_inspection;
    if (!inspection.read) return std::unexpected(protocol_error("unsolicited native array window receipt"));
    auto read = std::move(*inspection.read);
    inspection.read.reset();
    if (read.draining || event.message || event.nodes.size() != 1)
        return Messages{variables_request_for(read.request_seq)};
    if (auto refusal = locals::array_window_refusal(read.request_seq, event, read.request))
        return one_message(std::move(*refusal));
    // The stop may have moved on while the page was read: its values would
    // belong to another stop.
    auto frame = verified_stop_position(state);
    if (!frame || (*frame)->id != read.frame_id || !resolve_evaluated_node(state, read.handle))
        return Messages{variables_request_for(read.request_seq)};
    auto& node = event.nodes.front();
    const auto measure = locals::measure_tree(node);
    std::int32_t number = 0;
    if (!inspection.retained_windows.empty()) number = inspection.retained_windows.rbegin()->first + 1;
    // The receipt's node is kept as it is (its elements not copied).
    inspection.retained_windows.emplace(
        number, EvaluatedWindow{std::move(node), read.handle, read.request.first, read.request.last});
    inspection.retained_bytes += measure.text_bytes;
    inspection.retained_nodes += measure.nodes;
    auto page = evaluated_page(state, read.request_seq, read.reference, read.window);
    if (!page) return std::unexpected(std::move(page).error());
    if (auto* response = std::get_if<json::object>(&*page)) return one_message(std::move(*response));
    return std::unexpected(conflict_error("native evaluated window has not arrived"));
}

Result<protocol::VariableNode> find_evaluated_variable(const NativeRuntimeState& state, std::int32_t container,
                                                       std::string_view name) {
    DEBUGGER_TRY(candidates, edit_candidates(state, container));
    std::optional<EvaluatedHandle> found;
    for (const auto& candidate : *candidates) {
        DEBUGGER_TRY(node, resolve_evaluated_node(state, candidate));
        if ((*node)->name.view() != name) continue;
        if (found) return std::unexpected(invalid_input_error("variable name is ambiguous in its container"));
        if (auto stop = verified_stop_position(state); !stop) return std::unexpected(stop.error());
        if (!state.watch_roots.contains(root_name_of(candidate)))
            return std::unexpected(invalid_input_error("Watch value unavailable"));
        found = candidate;
    }
    if (!found) return std::unexpected(invalid_input_error("variable is not in the captured container"));
    DEBUGGER_TRY(node, resolve_evaluated_node(state, *found));
    if (!(*node)->children.empty() || (*node)->type_code == locals::kStructureType ||
        (*node)->type_code == locals::kArrayType)
        return std::unexpected(invalid_input_error("aggregate variables cannot be edited as scalars"));
    return **node;
}

void forget_evaluated_windows(NativeRuntimeState& state, std::string_view root) {
    auto& inspection = state.evaluated_inspection;
    std::erase_if(inspection.evaluated_references, [&](const auto& entry) { return entry.second.name == root; });
    for (auto it = inspection.retained_windows.begin(); it != inspection.retained_windows.end();) {
        if (root_name_of(it->second.source) != root) {
            ++it;
            continue;
        }
        const auto measure = locals::measure_tree(it->second.node);
        inspection.retained_bytes -= std::min(inspection.retained_bytes, measure.text_bytes);
        inspection.retained_nodes -= std::min(inspection.retained_nodes, measure.nodes);
        it = inspection.retained_windows.erase(it);
    }
}

namespace {

void show_in_tree(protocol::VariableNode& node, const protocol::VariableNode& read_back) {
    if (node.children.empty() && !assignment::target_identity_differs(node, read_back)) node.value = read_back.value;
    for (auto& child : node.children) show_in_tree(child, read_back);
}

}  // namespace

void show_changed_value(NativeRuntimeState& state, const protocol::VariableNode& read_back) {
    for (auto& [name, root] : state.watch_roots) show_in_tree(root, read_back);
    for (auto& [number, window] : state.evaluated_inspection.retained_windows) show_in_tree(window.node, read_back);
}

void forget_evaluated_values(NativeRuntimeState& state) {
    state.watch_roots.clear();
    auto& evaluated = state.evaluated_inspection;
    evaluated.evaluated_references.clear();
    evaluated.retained_windows.clear();
    evaluated.retained_bytes = 0;
    evaluated.retained_nodes = 0;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::evaluated
