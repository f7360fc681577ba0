#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/json/plain.hpp"
#include "base/json/writer.hpp"

#include <boost/json/value.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

namespace json = boost::json;
namespace il = protocol::indexed_locals;

namespace {

ZezuzError stale_handle() { return invalid_input_error("stale native locals handle"); }

Result<const LocalsNode*> walk(const std::vector<LocalsNode>& level, const std::vector<std::uint64_t>& path) {
    const LocalsNode* node = nullptr;
    const auto* children = &level;
    for (const auto position : path) {
        if (position >= children->size()) return std::unexpected(stale_handle());
        node = &(*children)[position];
        children = &node->children;
    }
    return node;
}

bool is_lazy(const LocalsNode& node) {
    return node.children.empty() && (node.type_code == kPointerType || node.type_code == kArrayType);
}

// The length of UTF-8 text in UTF-16 code units, without converting it.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

LocalsHandle child_of(const LocalsHandle& parent, std::uint64_t position) {
    if (const auto* window = std::get_if<WindowPath>(&parent)) {
        auto path = window->path;
        path.push_back(position);
        return WindowPath{std::move(path), window->window};
    }
    if (const auto* root = std::get_if<RootPath>(&parent)) {
        auto path = root->path;
        path.push_back(position);
        return RootPath{std::move(path)};
    }
    return parent;
}

std::vector<LocalsHandle> window_elements(const ExpandedArrayWindow& window, std::uint32_t number) {
    std::vector<LocalsHandle> handles;
    const auto count = window.element_count();
    handles.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) handles.push_back(WindowPath{{i}, number});
    return handles;
}

Result<std::vector<LocalsHandle>> indexed_children(const protocol::IndexedLocalsTable& table, il::HandleKind kind,
                                                   std::uint32_t row, std::uint64_t start, std::uint64_t end) {
    const auto clamp = [](std::uint64_t n) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
    };
    DEBUGGER_TRY(rows, il::collect_children(table, kind, row, clamp(start), clamp(end - start)));
    std::vector<LocalsHandle> handles;
    handles.reserve(rows->size());
    for (const auto& child : *rows) handles.push_back(IndexedRow{child.row});
    return handles;
}

// Handles compare by their variant and contents.
using HandleKey = std::tuple<std::size_t, std::uint32_t, std::vector<std::uint64_t>>;
HandleKey key_of(const LocalsHandle& handle) {
    if (const auto* root = std::get_if<RootPath>(&handle)) return {0, 0, root->path};
    if (const auto* row = std::get_if<IndexedRow>(&handle)) return {1, row->row, {}};
    const auto& window = std::get<WindowPath>(handle);
    return {2, window.window, window.path};
}

// What a row of the page shows of one child, read in place.
struct RowParts {
    std::string_view name;
    std::string_view expression;
    std::string_view value;
    std::uint32_t type_code = 0;
    std::uint64_t child_count = 0;
};

// A row of the indexed table, decoded.
Result<il::LocalsNodeSummary> indexed_parts(const LocalsSelection& selection, const LocalsHandle& handle) {
    if (!selection.indexed_table) return std::unexpected(invalid_input_error("Locals unavailable"));
    return il::decode_locals_node(*selection.indexed_table, std::get<IndexedRow>(handle).row);
}

std::uint64_t digits_of(std::uint64_t n) {
    std::uint64_t count = 1;
    for (; n >= 10; n /= 10) ++count;
    return count;
}

// A row's written length (message::compact_size's count), from what it
// holds: the braces, per member its quoted key, a colon and its value, and
// the commas between members.
std::uint64_t row_size(const PageRow& row, bool paging) {
    // A plain text's literal is the text in quotes.
    const auto literal = [plain = row.plain](std::string_view text) -> std::uint64_t {
        return plain ? text.size() + 2 : base::json::written_string_size(text);
    };
    // A member: its key in quotes, the colon and the comma before the next
    // (the braces take the place of the last one's).
    const auto member = [](std::string_view key) -> std::uint64_t { return key.size() + 4; };
    std::uint64_t size = 1 + member("name") + literal(row.name) + member("value") + literal(row.value) +
                         member("variablesReference") + digits_of(static_cast<std::uint64_t>(row.reference));
    if (!row.diagnostics.empty()) size += member("__zezuz") + row.diagnostics.size();
    if (!row.expression.empty()) size += member("evaluateName") + literal(row.expression);
    if (!row.type.empty()) size += member("type") + literal(row.type);
    if (paging)
        size += member("namedVariables") + digits_of(row.named) + member("indexedVariables") + digits_of(row.indexed);
    return size;
}

}  // namespace

void reset_locals_tree(LocalsSelection& selection) {
    selection.roots.reset();
    selection.indexed_table.reset();
    selection.snapshot.reset();
    selection.locals_handles.clear();
    selection.locals_windows.clear();
    selection.array_snapshot_stop.reset();
    selection.cl_batch.reset();
    selection.totals = {};
    selection.last_receipt.reset();
    selection.before_change.reset();
    selection.awaiting_place.clear();
}

namespace {

// Whether a place in the tree holds the same variable (its name and type)
// in two captures.
bool same_variable(const LocalsSelection& one, const LocalsSelection& other, const RootPath& place) {
    const auto there = resolve_root_path(one, place.path);
    const auto here = resolve_root_path(other, place.path);
    return there && here && (*there)->name == (*here)->name && (*there)->type_code == (*here)->type_code;
}

// The handle in `to` of the variable a handle of `from` names, for two
// captures of one frame at one stop (a change leaves the tree's shape as it
// was): a place in the tree is the same place, a node under a page of an
// array is under the page of the same bounds, copied from `from` when `to`
// keeps none (within the window budget of a stop; none past it). `carried`
// maps the pages of `from` already placed in `to`.
std::optional<LocalsHandle> carry_handle(LocalsSelection& to, const LocalsSelection& from, const LocalsHandle& handle,
                                         std::map<std::uint32_t, std::uint32_t>& carried) {
    if (const auto* place = std::get_if<RootPath>(&handle)) {
        if (!same_variable(to, from, *place)) return std::nullopt;
        return handle;
    }
    if (std::holds_alternative<IndexedRow>(handle)) {
        if (!to.indexed_table) return std::nullopt;
        return handle;
    }
    const auto& inner = std::get<WindowPath>(handle);
    if (const auto done = carried.find(inner.window); done != carried.end())
        return WindowPath{inner.path, done->second};
    const auto page = from.locals_windows.find(inner.window);
    if (page == from.locals_windows.end()) return std::nullopt;
    const auto source = carry_handle(to, from, page->second.source, carried);
    if (!source) return std::nullopt;
    auto number = to.locals_windows.find_page(*source, page->second.first, page->second.last);
    if (!number) {
        const auto measure = page->second.measure ? *page->second.measure : measure_tree(page->second.node);
        if (measure.nodes + to.totals.nodes > kMaxWindowNodes ||
            measure.text_bytes + to.totals.text_bytes > kMaxWindowTextBytes)
            return std::nullopt;
        number = to.locals_windows.empty() ? 0 : to.locals_windows.rbegin()->first + 1;
        auto copy = page->second;
        copy.source = *source;
        copy.measure = measure;
        to.locals_windows.emplace(*number, std::move(copy));
        to.totals.nodes += measure.nodes;
        to.totals.text_bytes += measure.text_bytes;
    }
    carried.emplace(inner.window, *number);
    return WindowPath{inner.path, *number};
}

// Carries the references of an earlier capture of the same frame into the
// newer one (the newest references first, while the stop's handle bound
// allows), and the array pages read in it (while the stop's window budget
// allows): the earlier capture is then no longer needed.
void carry_references(LocalsSelection& to, const LocalsSelection& from) {
    std::map<std::uint32_t, std::uint32_t> carried;
    for (auto entry = from.locals_handles.rbegin(); entry != from.locals_handles.rend(); ++entry) {
        if (to.locals_handles.contains(entry->first)) continue;
        if (to.locals_handles.size() >= kMaxLocalsHandles - 1) break;
        if (auto handle = carry_handle(to, from, entry->second, carried))
            to.locals_handles.emplace(entry->first, std::move(*handle));
    }
    // The pages read under an array go with its reference too: an element
    // edited through the array's reference is found in them, whether or not
    // the newer capture read that page again.
    for (const auto& [number, page] : from.locals_windows) {
        if (carried.contains(number)) continue;
        (void)carry_handle(to, from, LocalsHandle{WindowPath{{}, number}}, carried);
    }
    for (const auto& [reference, frame] : from.scope_references) to.scope_references.emplace(reference, frame);
}

}  // namespace

void set_aside_for_change(LocalsSelection& selection) {
    auto kept = selection.before_change;
    if (selection.roots || selection.indexed_table) {
        auto aside = std::make_shared<LocalsSelection>();
        aside->roots = std::move(selection.roots);
        aside->indexed_table = std::move(selection.indexed_table);
        aside->snapshot = selection.snapshot;
        aside->selection = selection.selection;
        aside->locals_scope_reference = selection.locals_scope_reference;
        aside->scope_references = selection.scope_references;
        aside->locals_handles = std::move(selection.locals_handles);
        aside->locals_windows = std::move(selection.locals_windows);
        aside->array_snapshot_stop = selection.array_snapshot_stop;
        aside->totals = selection.totals;
        // One capture is kept per frame: the earlier capture of this frame
        // gives its references (their places in the tree) to this one, so a
        // reference handed out at any earlier change of the stop still names
        // its variable. Captures of other frames stay behind it, the oldest
        // dropped past the bound.
        std::size_t depth = 1;
        auto* last = aside.get();
        for (auto earlier = std::move(kept); earlier; earlier = std::move(earlier->before_change)) {
            if (earlier->selection == aside->selection && earlier->array_snapshot_stop == aside->array_snapshot_stop) {
                carry_references(*aside, *earlier);
                continue;
            }
            if (depth == kMaxCapturesAside) break;
            last->before_change = earlier;
            last = earlier.get();
            ++depth;
        }
        last->before_change.reset();
        kept = std::move(aside);
    }
    reset_locals_tree(selection);
    selection.before_change = std::move(kept);
}

std::optional<std::pair<const LocalsSelection*, LocalsHandle>> handle_set_aside(const LocalsSelection& selection,
                                                                                std::int32_t reference) {
    for (const auto* aside = selection.before_change.get(); aside; aside = aside->before_change.get()) {
        const auto found = aside->locals_handles.find(reference);
        if (found != aside->locals_handles.end()) return std::pair{aside, found->second};
    }
    return std::nullopt;
}

Placement place_in_capture(const LocalsSelection& selection, const LocalsSelection& aside, const LocalsHandle& handle) {
    if (aside.selection != selection.selection || aside.array_snapshot_stop != selection.array_snapshot_stop)
        return {};
    if (const auto* place = std::get_if<RootPath>(&handle)) {
        if (!same_variable(selection, aside, *place)) return {};
        return handle;
    }
    if (std::holds_alternative<IndexedRow>(handle)) {
        if (!selection.indexed_table) return {};
        return handle;
    }
    const auto& inner = std::get<WindowPath>(handle);
    const auto page = aside.locals_windows.find(inner.window);
    if (page == aside.locals_windows.end()) return {};
    auto source = place_in_capture(selection, aside, page->second.source);
    const auto* array = std::get_if<LocalsHandle>(&source);
    if (!array) return source;
    if (const auto number = selection.locals_windows.find_page(*array, page->second.first, page->second.last))
        return LocalsHandle{WindowPath{inner.path, *number}};
    return PageToRead{*array, page->second.first, page->second.last};
}

namespace {

void forget_window(LocalsSelection& selection, std::uint32_t number) {
    std::vector<std::uint32_t> gone{number};
    while (!gone.empty()) {
        const auto window = gone.back();
        gone.pop_back();
        const auto found = selection.locals_windows.find(window);
        if (found == selection.locals_windows.end()) continue;
        const auto& kept = found->second;
        const auto measure = kept.measure ? *kept.measure : measure_tree(kept.node);
        selection.totals.nodes -= std::min(measure.nodes, selection.totals.nodes);
        selection.totals.text_bytes -= std::min(measure.text_bytes, selection.totals.text_bytes);
        selection.locals_windows.erase(found);
        std::erase_if(selection.locals_handles, [window](const auto& entry) {
            const auto* path = std::get_if<WindowPath>(&entry.second);
            return path && path->window == window;
        });
        for (const auto& [inner, page] : selection.locals_windows)
            if (const auto* path = std::get_if<WindowPath>(&page.source); path && path->window == window)
                gone.push_back(inner);
    }
}

}  // namespace

bool make_room_for_window(LocalsSelection& selection, const TreeMeasure& incoming, const LocalsHandle& source) {
    const auto fits = [&] {
        return selection.totals.nodes + incoming.nodes <= kMaxWindowNodes &&
               selection.totals.text_bytes + incoming.text_bytes <= kMaxWindowTextBytes;
    };
    // The page `source` lies in, and each page that one lies in in turn: a
    // page forgotten takes the pages inside it along, so none of them may go.
    // Each lies in an older page (a lower number), so the walk ends.
    std::vector<std::uint32_t> within;
    for (const auto* path = std::get_if<WindowPath>(&source); path && within.size() <= selection.locals_windows.size();) {
        within.push_back(path->window);
        const auto page = selection.locals_windows.find(path->window);
        path = page == selection.locals_windows.end() ? nullptr : std::get_if<WindowPath>(&page->second.source);
    }
    const auto kept = [&](std::uint32_t number) { return std::find(within.begin(), within.end(), number) != within.end(); };
    while (!fits()) {
        auto oldest = selection.locals_windows.begin();
        while (oldest != selection.locals_windows.end() && kept(oldest->first)) ++oldest;
        if (oldest == selection.locals_windows.end()) return false;
        forget_window(selection, oldest->first);
    }
    return true;
}

Result<const LocalsNode*> resolve_root_path(const LocalsSelection& selection, const std::vector<std::uint64_t>& path) {
    if (!selection.roots) return std::unexpected(invalid_input_error("native locals have not arrived"));
    if (path.empty()) return std::unexpected(invalid_input_error("missing native locals path"));
    return walk(*selection.roots, path);
}

Result<const LocalsNode*> resolve_locals_path(const LocalsSelection& selection, const LocalsHandle& handle) {
    if (const auto* root = std::get_if<RootPath>(&handle)) return resolve_root_path(selection, root->path);
    if (std::holds_alternative<IndexedRow>(handle))
        return std::unexpected(invalid_input_error("indexed node is not a materialized tree"));
    const auto& window = std::get<WindowPath>(handle);
    const auto found = selection.locals_windows.find(window.window);
    if (found == selection.locals_windows.end())
        return std::unexpected(invalid_input_error("stale expanded array window"));
    if (window.path.empty()) return std::unexpected(invalid_input_error("missing native locals path"));
    return walk(found->second.elements(), window.path);
}

Result<std::optional<LocalsNode>> lazy_node_of(const LocalsSelection& selection, const LocalsHandle& handle) {
    if (!selection.array_snapshot_stop) return std::optional<LocalsNode>();
    if (const auto* row = std::get_if<IndexedRow>(&handle)) {
        if (!selection.indexed_table) return std::unexpected(invalid_input_error("indexed Locals unavailable"));
        return il::decode_leaf_node(*selection.indexed_table, row->row);
    }
    DEBUGGER_TRY(node, resolve_locals_path(selection, handle));
    if (!is_lazy(**node)) return std::optional<LocalsNode>();
    return std::optional<LocalsNode>(**node);
}

std::optional<std::pair<std::int32_t, std::int32_t>> array_bounds_of(const LocalsNode& node) {
    if (!node.children.empty()) return std::nullopt;
    const bool pointer = node.type_code == kPointerType && !node.value.empty() && node.value != "(nil)" &&
                         node.value != "SPP:*NULL";
    if (node.type_code != kArrayType && !pointer) return std::nullopt;
    if (node.expression.empty() || utf16_length(node.expression) > 2048) return std::nullopt;
    return parse_index_range(node.bounds);
}

Result<std::optional<std::uint64_t>> array_extent(const LocalsSelection& selection, const LocalsHandle& handle) {
    DEBUGGER_TRY(node, lazy_node_of(selection, handle));
    if (!*node) return std::optional<std::uint64_t>();
    const auto bounds = array_bounds_of(**node);
    if (!bounds) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::int64_t{bounds->second} - bounds->first + 1));
}

Result<std::optional<std::pair<std::int32_t, std::int32_t>>> next_array_page(std::int32_t low, std::int32_t high,
                                                                             const VariablesArguments& arguments) {
    using Page = std::optional<std::pair<std::int32_t, std::int32_t>>;
    if (arguments.filter == VariableFilter::Named) return Page();
    const auto count = static_cast<std::uint64_t>(std::int64_t{high} - low + 1);
    const std::uint64_t start = std::min<std::uint64_t>(arguments.start, count);
    std::uint64_t end = count;
    if (arguments.count) {
        const std::uint64_t wanted = *arguments.count;
        const auto reach = start > UINT64_MAX - wanted ? UINT64_MAX : start + wanted;
        end = std::min(count, reach);
    }
    if (arguments.start >= end) return Page();
    if (end - start > kMaxPageElements)
        return std::unexpected(unsupported_error("native array expansion requires pages of at most256 elements"));
    const auto first = static_cast<std::int64_t>(start) + low;
    if (first > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(invalid_input_error("native array lower bound overflow"));
    const auto last = static_cast<std::int64_t>(end) + low - 1;
    if (last > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(invalid_input_error("native array upper bound overflow"));
    return Page(std::pair{static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)});
}

namespace {

// A hash of a page's array and bounds (collisions are told apart by comparing).
std::uint64_t page_hash(const LocalsHandle& source, std::int32_t first, std::int32_t last) {
    std::uint64_t hash = 0x9E3779B97F4A7C15ull * (source.index() + 1);
    const auto mix = [&hash](std::uint64_t word) {
        hash ^= word + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    };
    if (const auto* root = std::get_if<RootPath>(&source)) {
        for (const auto position : root->path) mix(position);
    } else if (const auto* row = std::get_if<IndexedRow>(&source)) {
        mix(row->row);
    } else {
        const auto& window = std::get<WindowPath>(source);
        mix(window.window);
        for (const auto position : window.path) mix(position);
    }
    mix(static_cast<std::uint32_t>(first));
    mix(static_cast<std::uint32_t>(last));
    return hash;
}

}  // namespace

const std::vector<LocalsNode>& ExpandedArrayWindow::elements() const {
    if (packed) {
        node.children = protocol::unpack_leaves(*packed);
        packed.reset();
    }
    return node.children;
}

std::pair<KeptWindows::iterator, bool> KeptWindows::emplace(std::uint32_t number, ExpandedArrayWindow window) {
    const auto hash = page_hash(window.source, window.first, window.last);
    auto placed = pages_.emplace(number, std::move(window));
    if (placed.second) by_page_.emplace(hash, number);
    return placed;
}

KeptWindows::iterator KeptWindows::erase(iterator at) {
    const auto& window = at->second;
    auto [from, to] = by_page_.equal_range(page_hash(window.source, window.first, window.last));
    for (; from != to; ++from) {
        if (from->second == at->first) {
            by_page_.erase(from);
            break;
        }
    }
    return pages_.erase(at);
}

void KeptWindows::clear() {
    pages_.clear();
    by_page_.clear();
}

std::optional<std::uint32_t> KeptWindows::find_page(const LocalsHandle& source, std::int32_t first,
                                                    std::int32_t last) const {
    // The earliest kept of equal pages, as a walk in order finds it.
    std::optional<std::uint32_t> found;
    auto [from, to] = by_page_.equal_range(page_hash(source, first, last));
    for (; from != to; ++from) {
        const auto& window = pages_.at(from->second);
        if (window.first == first && window.last == last && window.source == source && (!found || from->second < *found))
            found = from->second;
    }
    return found;
}

std::optional<std::uint32_t> find_expanded_window(const LocalsSelection& selection, const LocalsHandle& handle,
                                                  std::int32_t first, std::int32_t last) {
    return selection.locals_windows.find_page(handle, first, last);
}

Result<std::optional<MissingArrayPage>> missing_array_page(const LocalsSelection& selection, const LocalsHandle& handle,
                                                           const VariablesArguments& arguments) {
    DEBUGGER_TRY(lazy, lazy_node_of(selection, handle));
    if (!*lazy) return std::nullopt;
    const auto bounds = array_bounds_of(**lazy);
    if (!bounds) return std::nullopt;
    DEBUGGER_TRY(page, next_array_page(bounds->first, bounds->second, arguments));
    if (!*page || find_expanded_window(selection, handle, (*page)->first, (*page)->second)) return std::nullopt;
    return MissingArrayPage{std::move(**lazy), **page};
}

const LocalsHandle* handle_of_reference(const LocalsSelection& selection, std::int32_t reference) {
    const auto found = selection.locals_handles.find(reference);
    if (found == selection.locals_handles.end()) return nullptr;
    return &found->second;
}

bool contains_reference(const LocalsSelection& selection, std::int32_t reference) {
    return selection.scope_references.contains(reference) || selection.locals_handles.contains(reference);
}

Result<ReferenceExtent> resolve_locals_reference(const LocalsSelection& selection, std::int32_t reference) {
    if (selection.locals_scope_reference == reference) {
        if (selection.indexed_table) return ReferenceExtent{selection.indexed_table->root_count(), false};
        if (selection.roots) return ReferenceExtent{selection.roots->size(), false};
        return std::unexpected(invalid_input_error("native Locals unavailable"));
    }
    const auto found = selection.locals_handles.find(reference);
    if (found == selection.locals_handles.end()) return std::unexpected(invalid_input_error("stale Locals reference"));
    const auto& handle = found->second;
    DEBUGGER_TRY(extent, array_extent(selection, handle));
    if (*extent) return ReferenceExtent{**extent, true};
    const auto foreign = [] { return std::unexpected(invalid_input_error("Locals reference belongs to a different snapshot")); };
    if (const auto* row = std::get_if<IndexedRow>(&handle)) {
        if (!selection.indexed_table) return foreign();
        DEBUGGER_TRY(count, il::child_count(*selection.indexed_table, il::HandleKind::Row, row->row));
        DEBUGGER_TRY(array, il::node_has_kind_14(*selection.indexed_table, il::HandleKind::Row, row->row));
        return ReferenceExtent{*count, *array};
    }
    if (std::holds_alternative<RootPath>(handle) && selection.indexed_table) return foreign();
    DEBUGGER_TRY(node, resolve_locals_path(selection, handle));
    return ReferenceExtent{(*node)->children.size(), (*node)->type_code == kArrayType};
}

Result<ValueText> value_text_of(const LocalsSelection& selection, const LocalsHandle& handle) {
    if (const auto* row = std::get_if<IndexedRow>(&handle)) {
        if (!selection.indexed_table) return std::unexpected(invalid_input_error("Locals unavailable"));
        DEBUGGER_TRY(bytes, il::decode_node_value(*selection.indexed_table, row->row));
        return ValueText{true, std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())};
    }
    DEBUGGER_TRY(node, resolve_locals_path(selection, handle));
    return ValueText{false, (*node)->value.str()};
}

Result<std::pair<std::uint32_t, std::int32_t>> snapshot_frame(const LocalsSelection& selection) {
    if (!selection.snapshot) return std::unexpected(invalid_input_error("Locals snapshot unavailable"));
    if (!selection.selection) return std::unexpected(invalid_input_error("Locals frame unavailable"));
    return std::pair{*selection.snapshot, *selection.selection};
}

Result<std::vector<LocalsHandle>> container_children(const LocalsSelection& selection, std::int32_t container) {
    std::vector<LocalsHandle> children;
    if (const auto handle = handle_of_reference(selection, container)) {
        bool windows = false;
        for (const auto& [number, window] : selection.locals_windows) {
            if (window.source != *handle) continue;
            windows = true;
            for (auto& element : window_elements(window, number)) children.push_back(std::move(element));
        }
        if (windows) return children;
        if (const auto* row = std::get_if<IndexedRow>(&*handle)) {
            if (!selection.indexed_table) return std::unexpected(invalid_input_error("Locals unavailable"));
            DEBUGGER_TRY(count, il::child_count(*selection.indexed_table, il::HandleKind::Row, row->row));
            return indexed_children(*selection.indexed_table, il::HandleKind::Row, row->row, 0, *count);
        }
        DEBUGGER_TRY(node, resolve_locals_path(selection, *handle));
        for (std::uint64_t i = 0; i < (*node)->children.size(); ++i) children.push_back(child_of(*handle, i));
        return children;
    }
    if (selection.locals_scope_reference != container)
        return std::unexpected(invalid_input_error("stale Locals value container"));
    if (selection.indexed_table)
        return indexed_children(*selection.indexed_table, il::HandleKind::Root, 0, 0,
                                selection.indexed_table->root_count());
    if (!selection.roots) return std::unexpected(invalid_input_error("Locals unavailable"));
    for (std::uint64_t i = 0; i < selection.roots->size(); ++i) children.push_back(RootPath{{i}});
    return children;
}

Result<bool> child_matches_name(const LocalsSelection& selection, const LocalsHandle& child, std::string_view name,
                                const std::optional<std::string>& expression) {
    if (const auto* row = std::get_if<IndexedRow>(&child)) {
        if (!selection.indexed_table) return std::unexpected(invalid_input_error("Locals unavailable"));
        DEBUGGER_TRY(summary, il::decode_locals_node(*selection.indexed_table, row->row));
        return summary->name == name && (!expression || summary->expression == *expression);
    }
    DEBUGGER_TRY(node, resolve_locals_path(selection, child));
    return (*node)->name == name && (!expression || (*node)->expression == *expression);
}

std::string value_preview(std::string_view value) {
    if (value.size() <= il::kPreviewBytes) return std::string(value);
    std::size_t cut = il::kPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    std::string preview(value.substr(0, cut));
    preview += il::kPreviewSuffix;
    return preview;
}

namespace {

// Where the rows of a page come from: a range of nodes (a kept window's
// elements, a node's children or the roots), or the indexed table's rows by
// their handles.
struct PageSource {
    const std::vector<LocalsNode>* nodes = nullptr;
    // A packed page's elements, instead of `nodes` (only when asked for).
    const protocol::PackedLeaves* packed = nullptr;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint32_t> window;
    // The selection's own (read, not copied, while the page is made).
    const LocalsHandle* handle = nullptr;
    std::vector<LocalsHandle> handles;
};

// `packed`: a packed page is given as it is kept, its nodes not made.
Result<PageSource> page_source(const LocalsSelection& selection, std::int32_t reference,
                               const VariablesArguments& arguments, bool packed = false) {
    DEBUGGER_TRY(extent, resolve_locals_reference(selection, reference));
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const bool disagrees = (arguments.filter == VariableFilter::Named && extent->indexed) ||
                           (arguments.filter == VariableFilter::Indexed && !extent->indexed);
    if (!disagrees) {
        start = std::min<std::uint64_t>(arguments.start, extent->count);
        end = extent->count;
        if (arguments.count) end = std::min<std::uint64_t>(end, start + *arguments.count);
    }

    // The rows are read where they are: the elements of a kept window, a
    // node's children or the roots, each row's handle made only when the row
    // gets a reference; the indexed table's rows by their handles.
    PageSource source;
    source.handle = handle_of_reference(selection, reference);
    const auto& handle = source.handle;
    std::optional<std::pair<std::int32_t, std::int32_t>> bounds;
    if (handle) {
        DEBUGGER_TRY(lazy, lazy_node_of(selection, *handle));
        if (*lazy) bounds = array_bounds_of(**lazy);
    }
    if (bounds) {
        DEBUGGER_TRY(page, next_array_page(bounds->first, bounds->second, arguments));
        if (*page) {
            const auto number = find_expanded_window(selection, *handle, (*page)->first, (*page)->second);
            if (!number) return std::unexpected(conflict_error("native array window has not arrived"));
            const auto& kept = selection.locals_windows.at(*number);
            source.window = *number;
            if (packed && kept.packed) {
                source.packed = kept.packed.get();
                source.last = source.packed->size();
            } else {
                source.nodes = &kept.elements();
                source.last = source.nodes->size();
            }
        }
    } else if (handle && std::holds_alternative<IndexedRow>(*handle)) {
        if (!selection.indexed_table) return std::unexpected(invalid_input_error("Locals unavailable"));
        DEBUGGER_TRY(rows, indexed_children(*selection.indexed_table, il::HandleKind::Row,
                                            std::get<IndexedRow>(*handle).row, start, end));
        source.handles = std::move(*rows);
    } else if (handle) {
        if (start < end) {
            DEBUGGER_TRY(parent, resolve_locals_path(selection, *handle));
            source.nodes = &(*parent)->children;
            source.first = start;
            source.last = std::min<std::uint64_t>(end, source.nodes->size());
        }
    } else if (selection.indexed_table) {
        DEBUGGER_TRY(rows, indexed_children(*selection.indexed_table, il::HandleKind::Root, 0, start, end));
        source.handles = std::move(*rows);
    } else if (selection.roots) {
        source.nodes = &*selection.roots;
        source.first = std::min<std::uint64_t>(start, source.nodes->size());
        source.last = std::min<std::uint64_t>(end, source.nodes->size());
    }
    return source;
}

}  // namespace

Result<LocalsPage> expand_lazy_locals(const LocalsSelection& selection, std::int32_t reference,
                                      const VariablesArguments& arguments, ClientFlags flags, std::uint64_t budget) {
    DEBUGGER_TRY(source, page_source(selection, reference, arguments));
    const auto* nodes = source->nodes;
    const auto first = source->first;
    const auto last = source->last;
    const auto& window = source->window;
    const auto& handle = source->handle;
    auto& handles = source->handles;
    const auto node_handle = [&](std::uint64_t position) -> LocalsHandle {
        if (window) return WindowPath{{position}, *window};
        if (handle) return child_of(*handle, position);
        return RootPath{{position}};
    };

    // The references already handed out, by handle: built when a row with
    // children first needs one (rows of scalars never do).
    std::optional<std::map<HandleKey, std::int32_t>> known;
    const auto known_reference = [&](const LocalsHandle& handle) -> std::optional<std::int32_t> {
        if (!known) {
            known.emplace();
            for (const auto& [number, recorded] : selection.locals_handles) known->emplace(key_of(recorded), number);
        }
        const auto found = known->find(key_of(handle));
        if (found == known->end()) return std::nullopt;
        return found->second;
    };

    LocalsPage page;
    page.paging = flags.paging;
    page.rows.reserve(nodes ? last - first : handles.size());
    // One row: what it shows, its lazy node (a PTR or ARRAY without
    // children, while an array snapshot is held) and the element count of
    // that node's array, and how its handle is made when it needs one.
    const auto add_row = [&](const RowParts& parts, const LocalsNode* lazy, std::optional<std::uint64_t> child_extent,
                             const auto& make_handle) -> Result<void> {
        const auto indexed_count = child_extent.value_or(parts.child_count);
        const bool array_like = child_extent.has_value() || parts.type_code == kArrayType;
        auto& row = page.rows.emplace_back(parts.name, parts.value, parts.expression);
        if (indexed_count != 0) {
            auto child = make_handle();
            if (const auto found = known_reference(child)) {
                row.reference = *found;
            } else {
                if (selection.locals_handles.size() + page.pending.size() > kMaxLocalsHandles - 1)
                    return std::unexpected(data_error("native Locals handle budget exceeded"));
                page.pending.push_back({page.rows.size() - 1, std::move(child)});
                row.reference = kPlaceholderReference;
            }
        }
        if (lazy)
            if (auto diagnostics = lazy_array_diagnostics(*lazy, child_extent.has_value()))
                if (auto written = base::json::write_sorted(*diagnostics)) row.diagnostics = std::move(*written);
        if (flags.types)
            if (const auto type = native_type_name(parts.type_code)) row.type = *type;
        // The type is a name of native_type_name's table (short capitals and
        // digits), plain whatever it is.
        row.plain = base::json::short_plain_text(row.name) && base::json::short_plain_text(row.value) &&
                    base::json::short_plain_text(row.expression);
        row.named = array_like ? 0 : parts.child_count;
        row.indexed = array_like ? indexed_count : 0;
        const auto bytes = row_size(row, flags.paging);
        page.bytes = page.bytes > UINT64_MAX - (bytes + 1) ? UINT64_MAX : page.bytes + bytes + 1;
        if (page.bytes > budget) return std::unexpected(data_error("native Locals response budget exceeded"));
        return {};
    };

    if (nodes) {
        for (auto position = first; position < last; ++position) {
            const auto& n = (*nodes)[position];
            std::string_view value = n.value;
            if (value.size() > il::kPreviewBytes) value = page.texts.emplace_back(value_preview(value));
            const LocalsNode* lazy = selection.array_snapshot_stop && is_lazy(n) ? &n : nullptr;
            std::optional<std::uint64_t> child_extent;
            if (lazy)
                if (const auto range = array_bounds_of(*lazy))
                    child_extent = static_cast<std::uint64_t>(std::int64_t{range->second} - range->first + 1);
            const RowParts parts{n.name, n.expression, value, n.type_code, n.children.size()};
            if (auto added = add_row(parts, lazy, child_extent, [&] { return node_handle(position); }); !added)
                return std::unexpected(std::move(added).error());
        }
        return page;
    }
    for (auto& child : handles) {
        DEBUGGER_TRY(summary, indexed_parts(selection, child));
        DEBUGGER_TRY(lazy, lazy_node_of(selection, child));
        std::optional<std::uint64_t> child_extent;
        if (*lazy)
            if (const auto range = array_bounds_of(**lazy))
                child_extent = static_cast<std::uint64_t>(std::int64_t{range->second} - range->first + 1);
        const RowParts parts{page.texts.emplace_back(std::move(summary->name)),
                             page.texts.emplace_back(std::move(summary->expression)),
                             page.texts.emplace_back(std::move(summary->preview)), summary->type_code,
                             summary->child_count};
        if (auto added = add_row(parts, *lazy ? &**lazy : nullptr, child_extent, [&] { return child; }); !added)
            return std::unexpected(std::move(added).error());
    }
    return page;
}

namespace {

// A plain row written at `to` in the order write_page_rows writes every row,
// its texts checked plain as they are copied; the end of what it wrote, or
// null when a text is not plain. The room holds plain_row_room(row) bytes.
char* put_plain_row(char* to, const PageRow& row, bool paging, bool first) {
    bool plain = true;
    const auto put = [&](std::string_view text) {
        // An empty view may hold no pointer at all: memcpy must not see it.
        if (text.empty()) return;
        std::memcpy(to, text.data(), text.size());
        to += text.size();
    };
    const auto text = [&](std::string_view member, std::string_view value) {
        put(member);
        *to++ = '"';
        if (char* end = base::json::copy_plain_text(to, value)) to = end;
        else plain = false;
        *to++ = '"';
    };
    const auto number = [&](std::string_view member, std::uint64_t value) {
        put(member);
        // Most counts and references of a page are 0.
        if (value == 0) *to++ = '0';
        else to = std::to_chars(to, to + 20, value).ptr;
    };
    put(first ? "{" : ",{");
    if (!row.diagnostics.empty()) {
        put("\"__zezuz\":");
        put(row.diagnostics);
        *to++ = ',';
    }
    if (!row.expression.empty()) {
        text("\"evaluateName\":", row.expression);
        *to++ = ',';
    }
    if (paging) number("\"indexedVariables\":", row.indexed);
    text(paging ? ",\"name\":" : "\"name\":", row.name);
    if (paging) number(",\"namedVariables\":", row.named);
    if (!row.type.empty()) text(",\"type\":", row.type);
    text(",\"value\":", row.value);
    number(",\"variablesReference\":", static_cast<std::uint64_t>(row.reference));
    *to++ = '}';
    return plain ? to : nullptr;
}

// Room enough for a plain row: its texts, the diagnostics, and the keys,
// quotes, separators and three numbers of at most 20 digits (under 200 bytes).
std::size_t plain_row_room(const PageRow& row) {
    return row.name.size() + row.value.size() + row.expression.size() + row.type.size() + row.diagnostics.size() + 200;
}

// A node's text copied at `to` when it is plain: the end of the copy, or
// null. A short text (nearly every name, expression and value of a window)
// is checked and copied as the 16 bytes it is kept in.
char* copy_row_text(char* to, const protocol::NodeText& text) {
    const char* sixteen = text.short_bytes();
    return sixteen ? base::json::copy_plain_short(to, sixteen, text.size())
                   : base::json::copy_plain_text(to, text.view());
}
bool row_text_empty(const protocol::NodeText& text) { return text.empty(); }

// A packed element's text: characters found plain when the receipt was
// read, with 16 bytes readable past them.
struct PackedText {
    const char* at;
    std::uint32_t length;
};
// Copied at `to` sixteen bytes a store (which may pass the text's end by up
// to 15 bytes: what follows is written over them).
char* copy_row_text(char* to, PackedText text) {
#if defined(__SSE2__)
    for (std::uint32_t i = 0; i < text.length; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.at + i)));
#else
    std::memcpy(to, text.at, text.length);
#endif
    return to + text.length;
}
bool row_text_empty(PackedText text) { return text.length == 0; }

// A leaf's row (no diagnostics, counts and reference 0) written at `to` as
// put_plain_row writes it, its fixed parts joined into one copy each; the
// end of what it wrote, or null when a text is not plain. The room holds
// the texts and 200 bytes (a text's copy may write 16 bytes past it, within them).
template <class Text>
char* put_leaf_row(char* to, const Text& name, const Text& value, const Text& expression, std::string_view type,
                   bool paging, bool first) {
    bool plain = true;
    const auto put = [&](std::string_view part) {
        std::memcpy(to, part.data(), part.size());
        to += part.size();
    };
    const auto text = [&](const Text& value) {
        if (char* end = copy_row_text(to, value)) to = end;
        else plain = false;
    };
    *to = ',';
    to += first ? 0 : 1;
    if (!row_text_empty(expression)) {
        put("{\"evaluateName\":\"");
        text(expression);
        put(paging ? std::string_view("\",\"indexedVariables\":0,\"name\":\"") : std::string_view("\",\"name\":\""));
    } else {
        put(paging ? std::string_view("{\"indexedVariables\":0,\"name\":\"") : std::string_view("{\"name\":\""));
    }
    text(name);
    if (paging) put("\",\"namedVariables\":0");
    else put("\"");
    if (!type.empty()) {
        put(",\"type\":\"");
        put(type);
        put("\"");
    }
    put(",\"value\":\"");
    text(value);
    put("\",\"variablesReference\":0}");
    return plain ? to : nullptr;
}

}  // namespace

Result<void> write_page_rows(const LocalsPage& page, std::string& out) {
    const auto start = out.size();
    // A plain row is given its room before it is written: the last one may ask for more than the rows take.
    out.reserve(start + page.bytes + 1 + 200);
    const auto text = [&](std::string_view member, std::string_view value) {
        out.append(member);
        return base::json::append_string(out, value);
    };
    const auto number = [&](std::string_view member, std::uint64_t value) {
        out.append(member);
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    out.push_back('[');
    bool valid = true;
    for (std::size_t i = 0; valid && i < page.rows.size(); ++i) {
        const auto& row = page.rows[i];
        if (row.plain) {
            // Written in one go into the room its texts need. The operation
            // gives the size itself (GCC 12 passes the grown capacity as
            // the second argument).
            const auto at = out.size();
            out.resize_and_overwrite(at + plain_row_room(row), [&](char* p, std::size_t) -> std::size_t {
                const char* end = put_plain_row(p + at, row, page.paging, i == 0);
                // Its texts passed the same check as the row was made: never null here.
                if (!end) {
                    valid = false;
                    return at;
                }
                return static_cast<std::size_t>(end - p);
            });
            continue;
        }
        // Members in ascending byte order of their keys.
        out.append(i == 0 ? "{" : ",{");
        if (!row.diagnostics.empty()) {
            out.append("\"__zezuz\":");
            out.append(row.diagnostics);
            out.push_back(',');
        }
        if (!row.expression.empty()) {
            valid = text("\"evaluateName\":", row.expression);
            out.push_back(',');
        }
        if (page.paging) number("\"indexedVariables\":", row.indexed);
        valid = valid && text(page.paging ? ",\"name\":" : "\"name\":", row.name);
        if (page.paging) number(",\"namedVariables\":", row.named);
        if (!row.type.empty()) valid = valid && text(",\"type\":", row.type);
        valid = valid && text(",\"value\":", row.value);
        number(",\"variablesReference\":", static_cast<std::uint64_t>(row.reference));
        out.push_back('}');
    }
    if (!valid) {
        out.resize(start);
        return std::unexpected(protocol_error("could not encode native Locals row"));
    }
    out.push_back(']');
    return {};
}

std::optional<LeafPage> leaf_page(const LocalsSelection& selection, std::int32_t reference,
                                  const VariablesArguments& arguments) {
    auto source = page_source(selection, reference, arguments, true);
    if (!source) return std::nullopt;
    const bool lazy_arrays = selection.array_snapshot_stop.has_value();
    constexpr std::size_t kLongestTypeName = 9;
    if (source->packed) {
        // Each a leaf with plain texts: what the nodes' checks below ask besides.
        LeafPage page{{}, 2, source->packed};
        if (page.packed->empty()) return std::nullopt;
        for (const auto& leaf : page.packed->leaves()) {
            if ((lazy_arrays && (leaf.type_code == kPointerType || leaf.type_code == kArrayType)) ||
                leaf.value_length > il::kPreviewBytes)
                return std::nullopt;
            page.room += leaf.name_length + leaf.value_length + leaf.expression_length + kLongestTypeName + 200;
        }
        return page;
    }
    if (!source->nodes || source->first >= source->last) return std::nullopt;
    LeafPage page{std::span<const LocalsNode>(source->nodes->data() + source->first, source->last - source->first),
                  2};
    // A leaf is shown as it is: no reference (no children), no `__zezuz`
    // object (not a lazy array), its value whole; its counts are 0. Room for
    // each one's plain row (plain_row_room, with the longest type name) and
    // the brackets.
    for (const auto& n : page.nodes) {
        if (!n.children.empty() || (lazy_arrays && is_lazy(n)) || n.value.size() > il::kPreviewBytes)
            return std::nullopt;
        page.room += n.name.size() + n.value.size() + n.expression.size() + kLongestTypeName + 200;
    }
    return page;
}

std::optional<std::size_t> put_leaf_page(char* at, const LeafPage& page, ClientFlags flags) {
    char* to = at;
    *to++ = '[';
    // Each row as the general pass makes it, its texts checked plain as they
    // are copied. The room counted each row's texts and 200 bytes (the type
    // name within them), which is what a leaf's row takes at most.
    // A type is a name of native_type_name's table (short capitals and
    // digits), plain whatever it is.
    const auto type_of = [&](std::uint32_t code) {
        return flags.types ? native_type_name(code).value_or(std::string_view()) : std::string_view();
    };
    if (page.packed) {
        const auto& packed = *page.packed;
        const auto text = [](std::string_view t) { return PackedText{t.data(), static_cast<std::uint32_t>(t.size())}; };
        bool first = true;
        for (const auto& leaf : packed.leaves()) {
            to = put_leaf_row(to, text(packed.name(leaf)), text(packed.value(leaf)), text(packed.expression(leaf)),
                              type_of(leaf.type_code), flags.paging, first);
            first = false;
        }
        *to++ = ']';
        return static_cast<std::size_t>(to - at);
    }
    for (std::size_t i = 0; i < page.nodes.size(); ++i) {
        const auto& n = page.nodes[i];
        to = put_leaf_row(to, n.name, n.value, n.expression, type_of(n.type_code), flags.paging, i == 0);
        if (!to) return std::nullopt;
    }
    *to++ = ']';
    return static_cast<std::size_t>(to - at);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;

namespace {

void write_bounds(json::object& out, std::string_view low_key, std::string_view high_key, std::string_view bounds,
                  std::string_view valid_key) {
    const auto range = locals::parse_index_range(bounds);
    out[valid_key] = range.has_value();
    if (range) {
        out[low_key] = range->first;
        out[high_key] = range->second;
    }
}

}  // namespace

std::optional<json::object> lazy_array_diagnostics(const locals::LocalsNode& node, bool lazy_array_available) {
    if (!node.children.empty() || (node.type_code != locals::kPointerType && node.type_code != locals::kArrayType))
        return std::nullopt;
    json::object out;
    out["nativeKind"] = node.type_code;
    out["nativeChildCount"] = 0;
    out["boundsPresent"] = !node.bounds.empty();
    write_bounds(out, "nativeLowBound", "nativeHighBound", node.bounds, "boundsValid");
    out["evalNamePresent"] = !node.expression.empty();
    out["lazyArrayAvailable"] = lazy_array_available;
    return out;
}

json::object array_reply_diagnostics(std::int32_t panel, std::int32_t mask, const locals::LocalsNode* node,
                                     std::uint64_t node_count, bool error_present,
                                     const locals::ArrayWindowRequest* expected) {
    json::object out;
    out["arrayReplyPanel"] = panel;
    out["arrayReplyMask"] = mask;
    out["arrayReplyCount"] = node_count;
    out["arrayReplyErrorPresent"] = error_present;
    if (node_count != 1 || !node) return out;
    out["arrayNativeKind"] = node->type_code;
    out["arrayNativeChildCount"] = node->children.size();
    out["arrayBoundsPresent"] = !node->bounds.empty();
    write_bounds(out, "arrayNativeLowBound", "arrayNativeHighBound", node->bounds, "arrayBoundsValid");
    out["arrayEvalNamePresent"] = !node->expression.empty();
    if (!expected) return out;
    out["arrayExpectedLowBound"] = expected->first;
    out["arrayExpectedHighBound"] = expected->last;
    out["arrayParentMatches"] = locals::window_identity_matches(*expected, *node);
    out["arrayWindowCardinalityMatches"] =
        static_cast<std::int64_t>(node->children.size()) + expected->first == std::int64_t{expected->last} + 1;
    return out;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
