#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"

#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/json/writer.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

namespace json = boost::json;
using zezuz::ErrorCategory;

namespace {

json::object data_response(std::int32_t request_seq, std::string_view text, bool show_user) {
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = show_user;
    return session::error_response(request_seq, "variables", text, ErrorCategory::Data, details);
}

Result<PendingLocalsInspection> admit_locals_receipt(NativeRuntimeState& state, std::string_view view,
                                                     std::uint32_t first, std::uint32_t second) {
    auto& selection = state.locals_selection;
    if (!selection.pending_inspection) return std::unexpected(protocol_error("unsolicited native locals receipt"));
    if (selection.cl_batch || selection.pending_inspection->cl)
        return std::unexpected(protocol_error("bulk locals receipt during CL metadata inspection"));
    const auto& read = *selection.pending_inspection;
    const bool matches = view == read.view_identifier && second == 0 &&
                         first == static_cast<std::uint32_t>(read.frame_number) && selection.selection &&
                         *selection.selection == read.frame_key &&
                         selected::resolve_inspection_frame(state, read.frame_key).has_value();
    if (!matches) return std::unexpected(protocol_error("native locals receipt does not match current stopped frame"));
    auto taken = std::move(*selection.pending_inspection);
    selection.pending_inspection.reset();
    return taken;
}

// Where the captured Locals were read, for the array pages read from them later.
void record_snapshot_identity(NativeRuntimeState& state) {
    auto frame = selected::selected_inspection_frame(state);
    if (!frame) {
        state.locals_selection.array_snapshot_stop.reset();
        return;
    }
    state.locals_selection.array_snapshot_stop = SnapshotStop{frame->view_identifier, frame->frame_number};
}

Result<void> begin_snapshot(NativeRuntimeState& state) {
    record_snapshot_identity(state);
    DEBUGGER_TRY(number, sources::process_references().allocate());
    state.locals_selection.snapshot = static_cast<std::uint32_t>(*number);
    state.locals_selection.locals_windows.clear();
    state.locals_selection.locals_handles.clear();
    return {};
}

Result<std::vector<json::object>> render_scope(NativeRuntimeState& state, const PendingLocalsInspection& read,
                                               std::string_view invalidated) {
    const auto& selection = state.locals_selection;
    if (!selection.locals_scope_reference) return std::unexpected(protocol_error(invalidated));
    DEBUGGER_TRY(response, render_variables_response(state, read.request_seq, *selection.locals_scope_reference,
                                                     read.window));
    return one_message(std::move(*response));
}

}  // namespace

json::object budgeted_variables_response(std::int32_t request_seq) {
    return data_response(request_seq, "Native locals exceed the response budget", true);
}
json::object locals_unreadable_response(std::int32_t request_seq) {
    return data_response(request_seq, "Local variables could not be read at this stop.", false);
}
json::object locals_over_limit_response(std::int32_t request_seq) {
    return data_response(request_seq, "Local variables exceed the inspection limit.", false);
}

std::optional<json::object> array_window_refusal(std::int32_t request_seq, const protocol::VariablesEvent& event,
                                                 const ArrayWindowRequest& request) {
    const auto& node = event.nodes.front();
    if (event.number1 == 1 && event.number2 == 0 && window_identity_matches(request, node) &&
        window_elements_complete(request, node))
        return std::nullopt;
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = false;
    details.diagnostics =
        array_reply_diagnostics(static_cast<std::int32_t>(event.number1), 0, &node, event.nodes.size(),
                                event.message.has_value(), &request);
    return session::error_response(request_seq, "variables", "Native array elements did not match the requested window",
                                   ErrorCategory::Data, details);
}

Result<json::object> render_variables_response(NativeRuntimeState& state, std::int32_t request_seq,
                                               std::int32_t reference, const VariablesArguments& arguments) {
    auto& selection = state.locals_selection;
    const ClientFlags flags{state.client_capabilities[0], state.client_capabilities[1]};
    // A page of leaves with plain texts (a window of scalars, most often) is
    // written in one pass into its place in the response; any other the
    // general way below.
    if (auto written = write_leaf_page(selection, reference, arguments, flags, state.message_limit)) {
        json::object body;
        body.emplace("variables", json::array());
        auto bounded = bounded_response(state, session::success_response(request_seq, "variables", std::move(body)),
                                        written->bytes - 1);
        if (!bounded) {
            if (bounded.error().category() == ErrorCategory::Data) return budgeted_variables_response(request_seq);
            return std::unexpected(std::move(bounded).error());
        }
        bounded->at("body").as_object()["variables"] = std::move(written->rows);
        return std::move(*bounded);
    }
    auto page = expand_lazy_locals(selection, reference, arguments, flags, state.message_limit);
    if (!page) {
        if (page.error().category() == ErrorCategory::Data) return budgeted_variables_response(request_seq);
        return std::unexpected(std::move(page).error());
    }
    // The envelope is checked with its rows counted by what they measured
    // as they were built (a row is an object of scalars and at most one flat
    // object: nested three levels below the envelope), before any reference
    // is drawn.
    json::object body;
    body.emplace("variables", json::array());
    const auto rows_bytes = page->rows.empty() ? 0 : page->bytes - 1;
    auto bounded =
        bounded_response(state, session::success_response(request_seq, "variables", std::move(body)), rows_bytes);
    if (!bounded) {
        if (bounded.error().category() == ErrorCategory::Data) return budgeted_variables_response(request_seq);
        return std::unexpected(std::move(bounded).error());
    }
    std::vector<std::int32_t> numbers;
    numbers.reserve(page->pending.size());
    for (std::size_t i = 0; i < page->pending.size(); ++i) {
        DEBUGGER_TRY(number, sources::process_references().allocate());
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i < page->pending.size(); ++i) page->rows[page->pending[i].position].reference = numbers[i];
    // The rows are written once, here; the session puts their text into the
    // frame as it is.
    if (!page->rows.empty()) {
        std::string rows;
        if (auto written = write_page_rows(*page, rows); !written) return std::unexpected(std::move(written).error());
        bounded->at("body").as_object()["variables"] = base::json::written_value(rows);
    }
    for (std::size_t i = 0; i < page->pending.size(); ++i)
        selection.locals_handles.insert_or_assign(numbers[i], std::move(page->pending[i].handle));
    return std::move(*bounded);
}

Result<std::vector<json::object>> capture_locals(NativeRuntimeState& state, PendingLocalsInspection read,
                                                 std::vector<LocalsNode> nodes) {
    TreeMeasure total;
    for (const auto& node : nodes) {
        const auto measure = measure_tree(node);
        total.nodes += measure.nodes;
        total.text_bytes += measure.text_bytes;
    }
    if (!within_retained_budget(total)) return std::vector<json::object>{budgeted_variables_response(read.request_seq)};
    if (auto begun = begin_snapshot(state); !begun) return std::unexpected(begun.error());
    auto& selection = state.locals_selection;
    selection.indexed_table.reset();
    selection.roots = std::move(nodes);
    selection.totals = total;
    return render_scope(state, read, "native locals scope was invalidated");
}

Result<std::vector<json::object>> apply_locals_receipt(NativeRuntimeState& state, protocol::NativeEvent event) {
    auto& selection = state.locals_selection;
    if (auto* plain = std::get_if<protocol::LocalsEvent>(&event)) {
        DEBUGGER_TRY(read, admit_locals_receipt(state, plain->view, plain->number1, plain->number2));
        std::vector<json::object> messages;
        if (read->draining) {
            messages.push_back(locals_unreadable_response(read->request_seq));
        } else {
            DEBUGGER_TRY(captured, capture_locals(state, std::move(*read), std::move(plain->nodes)));
            messages = std::move(*captured);
        }
        selection.last_receipt = plain->number3;
        return messages;
    }
    if (auto* header = std::get_if<protocol::LocalsHeaderEvent>(&event)) {
        DEBUGGER_TRY(read, admit_locals_receipt(state, header->view, header->number1, header->number2));
        return std::vector<json::object>{locals_over_limit_response(read->request_seq)};
    }
    auto& indexed = std::get<protocol::IndexedLocalsEvent>(event);
    DEBUGGER_TRY(read, admit_locals_receipt(state, indexed.view, indexed.number1, indexed.number2));
    if (read->draining) return std::vector<json::object>{locals_unreadable_response(read->request_seq)};
    if (auto begun = begin_snapshot(state); !begun) return std::unexpected(begun.error());
    selection.roots.reset();
    selection.indexed_table = std::move(indexed.table);
    selection.totals = {};
    DEBUGGER_TRY(messages, render_scope(state, *read, "native Locals scope was invalidated"));
    selection.last_receipt = indexed.number3;
    return std::move(*messages);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals
