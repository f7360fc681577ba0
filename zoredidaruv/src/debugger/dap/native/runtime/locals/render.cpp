#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/json/writer.hpp"

#include <boost/json/array.hpp>

#include <cstring>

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
    DEBUGGER_TRY(number, allocate_reference());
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
    const bool same_window = event.number1 == 1 && event.number2 == 0 && window_identity_matches(request, node);
    if (same_window && window_elements_complete(request, node)) return std::nullopt;
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = false;
    details.diagnostics =
        array_reply_diagnostics(static_cast<std::int32_t>(event.number1), 0, &node, event.nodes.size(),
                                event.message.has_value(), &request);
    // The window asked for, but not the children it must hold (too few, too
    // many or repeated): a shape the adapter cannot show.
    if (same_window)
        return session::error_response(request_seq, "variables",
                                       "Native bounded aggregate returned an unsupported child shape",
                                       ErrorCategory::Unsupported, details);
    return session::error_response(request_seq, "variables", "Native array elements did not match the requested window",
                                   ErrorCategory::Data, details);
}

namespace {

// A page's answer is written straight into its text: `{"body":{"variables":`
// the rows `},"command":"variables",…}` (message::written_success_response),
// numbered by the session like a step's answer.
constexpr std::string_view kRowsHead = R"({"variables":)";

// The answer's compact length with the widest `seq`, for rows of
// `rows_size` bytes (brackets included): what the message limits are
// checked against.
std::uint64_t answer_size(std::int32_t request_seq, std::uint64_t rows_size) {
    return message::written_response_size("variables", request_seq, kRowsHead.size() + rows_size + 1,
                                          message::kMaxSeq);
}

bool within_limits(const NativeRuntimeState& state, std::uint64_t size) {
    return size <= message::kMaxMessageBytes && size <= state.message_limit;
}

// The answer with the rows' text written by `put_rows(char* at)` (at most
// `rows_room` bytes; their length, or none to give up).
template <class PutRows>
std::optional<json::object> written_answer(std::int32_t request_seq, std::size_t rows_room, PutRows&& put_rows) {
    return message::written_success_response(
        request_seq, "variables", kRowsHead.size() + rows_room + 1, [&](char* at) -> std::optional<std::size_t> {
            std::memcpy(at, kRowsHead.data(), kRowsHead.size());
            const std::optional<std::size_t> rows = put_rows(at + kRowsHead.size());
            if (!rows) return std::nullopt;
            at[kRowsHead.size() + *rows] = '}';
            return kRowsHead.size() + *rows + 1;
        });
}

}  // namespace

Result<json::object> render_variables_response(NativeRuntimeState& state, std::int32_t request_seq,
                                               std::int32_t reference, const VariablesArguments& arguments) {
    auto& selection = state.locals_selection;
    const ClientFlags flags{state.client_capabilities[0], state.client_capabilities[1]};
    // A page of leaves with plain texts (a window of scalars, most often) is
    // written in one pass from its nodes into the answer's text; any other
    // the general way below.
    if (const auto leaves = leaf_page(selection, reference, arguments)) {
        auto answer = written_answer(request_seq, leaves->room,
                                     [&](char* at) { return put_leaf_page(at, *leaves, flags); });
        if (answer) {
            if (!within_limits(state, message::written_parts(*answer)->size_with(message::kMaxSeq)))
                return budgeted_variables_response(request_seq);
            return std::move(*answer);
        }
    }
    auto page = expand_lazy_locals(selection, reference, arguments, flags, state.message_limit);
    if (!page) {
        if (page.error().category() == ErrorCategory::Data) return budgeted_variables_response(request_seq);
        return std::unexpected(std::move(page).error());
    }
    // The answer is checked with its rows counted by what they measured as
    // they were built (each reference at its widest), before any reference
    // is drawn.
    const std::uint64_t rows_size = page->rows.empty() ? 2 : page->bytes + 1;
    if (!within_limits(state, answer_size(request_seq, rows_size))) return budgeted_variables_response(request_seq);
    std::vector<std::int32_t> numbers;
    numbers.reserve(page->pending.size());
    for (std::size_t i = 0; i < page->pending.size(); ++i) {
        DEBUGGER_TRY(number, allocate_reference());
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i < page->pending.size(); ++i) page->rows[page->pending[i].position].reference = numbers[i];
    // The rows are written once, here, and their text put into the answer's.
    std::string rows = "[]";
    if (!page->rows.empty()) {
        rows.clear();
        if (auto written = write_page_rows(*page, rows); !written) return std::unexpected(std::move(written).error());
    }
    auto answer = written_answer(request_seq, rows.size(), [&](char* at) -> std::optional<std::size_t> {
        std::memcpy(at, rows.data(), rows.size());
        return rows.size();
    });
    // A request number no carrier holds: the answer as a value, which the
    // session refuses as it refuses any such message.
    if (!answer) {
        json::object body;
        body.emplace("variables", base::json::written_value(rows));
        answer = session::success_response(request_seq, "variables", std::move(body));
    }
    for (std::size_t i = 0; i < page->pending.size(); ++i)
        selection.locals_handles.insert_or_assign(numbers[i], std::move(page->pending[i].handle));
    return std::move(*answer);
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
    if (read.reread_container) {
        const auto& [reference, path] = *read.reread_container;
        selection.locals_handles.insert_or_assign(reference, path);
        // A page of an array is not kept in a new capture: the request is
        // served again first, now over the capture, and its page read.
        if (auto missing = missing_array_page(selection, path, read.window); missing && *missing) {
            selection.locals_queue.push_front(
                QueuedLocalsRequest{read.window, read.deadline, read.request_seq, reference, read.frame_key});
            return std::vector<json::object>{};
        }
        DEBUGGER_TRY(response, render_variables_response(state, read.request_seq, reference, read.window));
        return one_message(std::move(*response));
    }
    // A node under a page of an array, of Locals captured before a change:
    // served again over the capture, where the page it lies in is read.
    if (read.placing_reference) {
        selection.locals_queue.push_front(
            QueuedLocalsRequest{read.window, read.deadline, read.request_seq, *read.placing_reference, read.frame_key});
        return std::vector<json::object>{};
    }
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
