#pragma once
// The Locals of the selected stack frame at a stop, as the runtime keeps
// them and a DAP client pages through them: a materialized tree of variable
// nodes or, for a large reply, the indexed table whose rows are decoded on
// demand; the handles that name a node by its position; the pages of lazy
// arrays fetched later (at most 256 elements each); the paging arguments of
// a `variables` request; and the page of DAP variable objects built for a
// container within the response budget.
//
// A client holds only 32-bit references; each stands for a handle that is
// valid for the snapshot it was made for. Nothing here blocks or locks:
// the session's owner task alone touches the selection.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/measure.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/window.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"

#include "base/async/clock.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

using LocalsNode = protocol::VariableNode;
using base::async::TimePoint;

// ---- handles ---------------------------------------------------------------------------

// A node of the tree snapshot: the first position indexes the roots.
struct RootPath {
    std::vector<std::uint64_t> path;
    friend bool operator==(const RootPath&, const RootPath&) = default;
};
// A row of the indexed table.
struct IndexedRow {
    std::uint32_t row = 0;
    friend bool operator==(const IndexedRow&, const IndexedRow&) = default;
};
// A node under a fetched array page: the first position indexes the page's elements.
struct WindowPath {
    std::vector<std::uint64_t> path;
    std::uint32_t window = 0;
    friend bool operator==(const WindowPath&, const WindowPath&) = default;
};
using LocalsHandle = std::variant<RootPath, IndexedRow, WindowPath>;

// One fetched page of a lazy array: its node's children are the elements.
// A page of plain leaves may be kept narrow (`packed`, the
// node without children then): its page is written from them, and its
// nodes are made the first time anything reads them (elements()), once.
struct ExpandedArrayWindow {
    // Read the elements through elements(); the node's own fields as they are.
    mutable LocalsNode node;
    LocalsHandle source;
    std::int32_t first = 0;
    std::int32_t last = 0;
    // measure_tree(node), when taken as the page was kept (a kept page does
    // not change): forgetting it then needs no walk of its elements. Always
    // taken for a packed page (what its nodes will measure).
    std::optional<TreeMeasure> measure;
    mutable std::shared_ptr<const protocol::PackedLeaves> packed;

    // The elements as nodes, made from `packed` on the first call.
    const std::vector<LocalsNode>& elements() const;
    std::size_t element_count() const { return packed ? packed->size() : node.children.size(); }
};

// The kept pages of lazy arrays by their number (the order they were kept
// in), with a look-up by a page's array and bounds: a stop that pages
// through a long array in small pages keeps thousands of them, and each
// request looks for its page. A kept page's `source`, `first` and `last`
// are not changed (the look-up is by them); its node may be.
class KeptWindows {
public:
    using Pages = std::map<std::uint32_t, ExpandedArrayWindow>;
    using iterator = Pages::iterator;
    using const_iterator = Pages::const_iterator;

    bool empty() const { return pages_.empty(); }
    std::size_t size() const { return pages_.size(); }
    iterator begin() { return pages_.begin(); }
    iterator end() { return pages_.end(); }
    const_iterator begin() const { return pages_.begin(); }
    const_iterator end() const { return pages_.end(); }
    Pages::const_reverse_iterator rbegin() const { return pages_.rbegin(); }
    iterator find(std::uint32_t number) { return pages_.find(number); }
    const_iterator find(std::uint32_t number) const { return pages_.find(number); }
    ExpandedArrayWindow& at(std::uint32_t number) { return pages_.at(number); }
    const ExpandedArrayWindow& at(std::uint32_t number) const { return pages_.at(number); }

    // Kept under `number`, unless a page is kept under it already.
    std::pair<iterator, bool> emplace(std::uint32_t number, ExpandedArrayWindow window);
    iterator erase(iterator at);
    void clear();
    // The number of the page of the array at `source` from `first` to `last`.
    std::optional<std::uint32_t> find_page(const LocalsHandle& source, std::int32_t first, std::int32_t last) const;

private:
    Pages pages_;
    // The pages' numbers by a hash of their array and bounds.
    std::unordered_multimap<std::uint64_t, std::uint32_t> by_page_;
};

enum class VariableFilter : std::uint8_t { None, Named, Indexed };

// The paging arguments of a `variables` request.
struct VariablesArguments {
    // 1 to 256; none when the client sent 0 or nothing.
    std::optional<std::uint32_t> count;
    std::uint32_t start = 0;
    VariableFilter filter = VariableFilter::None;
};

inline constexpr std::uint32_t kMaxPageElements = 256;
inline constexpr std::size_t kMaxLocalsHandles = 4096;
// The widest reference (never handed out): rows are measured with it.
inline constexpr std::int32_t kPlaceholderReference = 2147483647;
inline constexpr std::uint64_t kMaxWindowTextBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxWindowNodes = 4096;
inline constexpr std::size_t kMaxQueuedRequests = 8;

// ---- the inspection in flight and the queue -------------------------------------------

// The page of an array being fetched.
struct ArrayWindowRecord {
    ArrayWindowRequest request;
    LocalsHandle handle;
    std::int32_t reference = 0;
};

// The one native Locals read in flight.
struct PendingLocalsInspection {
    VariablesArguments window;
    std::string view_identifier;
    std::optional<ArrayWindowRecord> array_window;
    TimePoint deadline{};
    std::int32_t request_seq = 0;
    std::int32_t frame_key = 0;
    std::int32_t frame_number = 0;
    // Set by a host console failure: its receipt is drained, not trusted.
    bool draining = false;
    bool cl = false;
    // A container of Locals captured before a change at this stop, read
    // again: its reference and its place in the tree, which the new capture
    // keeps (a value written leaves the tree's shape as it was).
    std::optional<std::pair<std::int32_t, RootPath>> reread_container;
    // A reference of such Locals whose node lies under a page of an array,
    // placed in the new capture once it is read (awaiting_place).
    std::optional<std::int32_t> placing_reference;
};

// A Locals request waiting for its inspection.
struct QueuedLocalsRequest {
    VariablesArguments window;
    TimePoint deadline{};
    std::int32_t request_seq = 0;
    std::int32_t variables_reference = 0;
    std::int32_t frame_key = 0;
};

// The CL variables of a frame, read one monitor at a time.
struct ClLocalsBatch {
    std::deque<std::string> names;
    std::vector<LocalsNode> values;
    // For an ILE CL frame, the program whose names the owner reads.
    std::optional<std::string> metadata_request;
    bool names_received = false;
};

// Where the captured Locals were read: the selected frame's view and line.
struct SnapshotStop {
    std::string view_identifier;
    std::int32_t frame_number = 0;
    friend bool operator==(const SnapshotStop&, const SnapshotStop&) = default;
};

// The Locals state of the selected frame.
struct LocalsSelection {
    std::optional<std::vector<LocalsNode>> roots;
    std::shared_ptr<const protocol::IndexedLocalsTable> indexed_table;
    // Drawn from the reference counter at each capture.
    std::optional<std::uint32_t> snapshot;
    std::optional<std::int32_t> selection;
    // The reference through which the selection was made: the Locals scope.
    std::optional<std::int32_t> locals_scope_reference;
    // Every Locals scope reference handed out at the stop, with its frame.
    std::map<std::int32_t, std::int32_t> scope_references;
    std::map<std::int32_t, LocalsHandle> locals_handles;
    KeptWindows locals_windows;
    std::optional<SnapshotStop> array_snapshot_stop;
    std::optional<PendingLocalsInspection> pending_inspection;
    std::deque<QueuedLocalsRequest> locals_queue;
    std::optional<ClLocalsBatch> cl_batch;
    // The admission deadline of the queued request being served.
    std::optional<TimePoint> locals_deadline;
    // Text bytes and nodes of the captured tree and its windows.
    TreeMeasure totals;
    std::optional<std::uint32_t> last_receipt;
    // The Locals as they were captured before a change at this stop dropped
    // them (their tree, handles and references): a reference handed out
    // before the change still names its variable for the next change. Only
    // the variables' identities are read from it, never their values.
    std::shared_ptr<LocalsSelection> before_change;
    // References of captures set aside at this stop asked for again whose
    // node lies under a page of an array not yet read in this capture: each
    // is given its handle here once that page is read.
    std::set<std::int32_t> awaiting_place;
};

// Keeps the captured Locals aside as `before_change` (unless none is
// captured, when what was kept before stays) and drops them as
// reset_locals_tree does. One capture is kept per frame: an earlier one of
// the same frame gives it its references (their places in the tree, the
// pages they lie under within the window budget) and is dropped, so the
// references of every earlier change of the stop stay valid. Captures of
// other frames stay behind it, at most kMaxCapturesAside in all.
inline constexpr std::size_t kMaxCapturesAside = 8;
void set_aside_for_change(LocalsSelection& selection);

// The handle of a reference in the newest capture set aside at this stop
// that holds it, with that capture; none when none holds it.
std::optional<std::pair<const LocalsSelection*, LocalsHandle>> handle_set_aside(const LocalsSelection& selection,
                                                                                std::int32_t reference);
// Where a node of a capture set aside at this stop lies in the Locals
// captured since (of the same frame): its handle there; or the page of an
// array to read first (the array's handle there and the page's bounds); or
// nothing when it is not there.
struct PageToRead {
    LocalsHandle array;
    std::int32_t first = 0;
    std::int32_t last = 0;
};
using Placement = std::variant<std::monostate, LocalsHandle, PageToRead>;
Placement place_in_capture(const LocalsSelection& selection, const LocalsSelection& aside, const LocalsHandle& handle);

// Drops the snapshot, its handles and windows and the selection's
// references; keeps the scope references, the queue and the read in flight.
void reset_locals_tree(LocalsSelection& selection);

// Makes room within the window budget for a fetched page of `incoming`
// under the array node at `source`, by forgetting the oldest pages (with
// the pages of arrays inside them, and the references into them): a page
// asked for again is read again. The page `source` lies in is kept, and so
// is every page that one lies in. False when the page does not fit even so.
bool make_room_for_window(LocalsSelection& selection, const TreeMeasure& incoming, const LocalsHandle& source);

// ---- resolution ---------------------------------------------------------------------------

// Every failure is InvalidInput unless stated.

// "native locals have not arrived", "missing native locals path", "stale native locals handle".
Result<const LocalsNode*> resolve_root_path(const LocalsSelection& selection, const std::vector<std::uint64_t>& path);
// RootPath and WindowPath handles; "indexed node is not a materialized tree",
// "stale expanded array window", the root-path errors.
Result<const LocalsNode*> resolve_locals_path(const LocalsSelection& selection, const LocalsHandle& handle);
// A childless copy of a lazy node (no children, PTR or ARRAY), or none;
// none while no array snapshot is held. "indexed Locals unavailable".
Result<std::optional<LocalsNode>> lazy_node_of(const LocalsSelection& selection, const LocalsHandle& handle);
// The first and last index of an array (or a pointer with bounds) whose
// elements come in pages; none for any other node.
std::optional<std::pair<std::int32_t, std::int32_t>> array_bounds_of(const LocalsNode& node);
// The element count of a lazy array, or none.
Result<std::optional<std::uint64_t>> array_extent(const LocalsSelection& selection, const LocalsHandle& handle);
// The page of the array's elements a request asks for, or none (the named
// filter, or a start at the end). Unsupported "native array expansion
// requires pages of at most256 elements"; InvalidInput "native array lower
// bound overflow" / "native array upper bound overflow".
Result<std::optional<std::pair<std::int32_t, std::int32_t>>> next_array_page(std::int32_t low, std::int32_t high,
                                                                             const VariablesArguments& arguments);
std::optional<std::uint32_t> find_expanded_window(const LocalsSelection& selection, const LocalsHandle& handle,
                                                  std::int32_t first, std::int32_t last);
// A lazy array (as lazy_node_of copies it) and the page of its elements a
// request asks for, when that page is not kept and has to be read.
struct MissingArrayPage {
    LocalsNode array;
    std::pair<std::int32_t, std::int32_t> page;
};
Result<std::optional<MissingArrayPage>> missing_array_page(const LocalsSelection& selection, const LocalsHandle& handle,
                                                           const VariablesArguments& arguments);
// The handle a reference was given for, where the selection keeps it (null
// for none): valid while the selection's handles do not change.
const LocalsHandle* handle_of_reference(const LocalsSelection& selection, std::int32_t reference);
bool contains_reference(const LocalsSelection& selection, std::int32_t reference);

// The number of children a request on the reference pages through, and
// whether they are indexed (array elements). "native Locals unavailable",
// "stale Locals reference", "Locals reference belongs to a different
// snapshot", and the errors of the lookups.
struct ReferenceExtent {
    std::uint64_t count = 0;
    bool indexed = false;
};
Result<ReferenceExtent> resolve_locals_reference(const LocalsSelection& selection, std::int32_t reference);

// The value text of a node: UTF-16BE bytes for an indexed row (as the host
// sent them), UTF-8 otherwise. "Locals unavailable".
struct ValueText {
    bool utf16 = false;
    std::string bytes;
};
Result<ValueText> value_text_of(const LocalsSelection& selection, const LocalsHandle& handle);

// The snapshot number and the frame it was read for: "Locals snapshot
// unavailable", "Locals frame unavailable".
Result<std::pair<std::uint32_t, std::int32_t>> snapshot_frame(const LocalsSelection& selection);

// The children of a container (a handle's reference or the Locals scope)
// as handles. "stale Locals value container", "stale native Locals node",
// "Locals unavailable".
Result<std::vector<LocalsHandle>> container_children(const LocalsSelection& selection, std::int32_t container);
// Whether the child has exactly that name and, when given, that expression.
Result<bool> child_matches_name(const LocalsSelection& selection, const LocalsHandle& child, std::string_view name,
                                const std::optional<std::string>& expression);

// ---- lazy expansion -------------------------------------------------------------------------

struct ClientFlags {
    bool paging = false;
    bool types = false;
};

// A row of the page that needs a new reference: its position and handle.
struct PendingReference {
    std::size_t position = 0;
    LocalsHandle handle;
};

// One DAP variable object of a page, as it will be written: its texts read
// where they are (the selection's nodes, or the page's own `texts`), its
// numbers, and its lazy array's `__zezuz` object already written.
struct PageRow {
    // A row is made with its texts, each member set once (not the whole
    // row zeroed first and then set, as a row made empty would be).
    PageRow(std::string_view name, std::string_view value, std::string_view expression) noexcept
        : name(name), value(value), expression(expression) {}

    std::string_view name;
    std::string_view value;
    // Not written when empty.
    std::string_view expression;
    std::string_view type;
    std::string diagnostics;
    // `namedVariables` and `indexedVariables`, written when the page pages.
    std::uint64_t named = 0;
    std::uint64_t indexed = 0;
    std::int32_t reference = 0;
    // Every text short and plain (base::json::short_plain_text): the row is
    // measured by its lengths and written without looking at its texts again.
    bool plain = false;
};

// A page of variable objects. Its rows read the selection it was made from:
// it is written before that selection changes.
struct LocalsPage {
    std::vector<PageRow> rows;
    std::vector<PendingReference> pending;
    // The rows' written lengths, each with one separator: what the rows add
    // to an answer's written length.
    std::uint64_t bytes = 0;
    // The client pages: every row has `namedVariables` and `indexedVariables`.
    bool paging = false;
    // Texts of rows kept nowhere else (cut previews, the indexed table's
    // decoded rows); a deque, so that the rows' views stay where they point.
    std::deque<std::string> texts;
};

// The page of variable objects of a container. Conflict "native array
// window has not arrived"; Data "native Locals handle budget exceeded",
// "native Locals response budget exceeded"; the errors of resolution and
// paging.
Result<LocalsPage> expand_lazy_locals(const LocalsSelection& selection, std::int32_t reference,
                                      const VariablesArguments& arguments, ClientFlags flags, std::uint64_t budget);

// The rows appended to `out` as one JSON array of compact objects, their
// members in ascending byte order of the keys (the order of every object the
// session writes); `page.bytes` + 1 bytes. Protocol "could not encode native
// Locals row" (`out` as it was) when a text is not UTF-8.
Result<void> write_page_rows(const LocalsPage& page, std::string& out);

// The elements of a page whose rows are all leaves (no children, not a
// lazy array, a value short enough to show whole), and room enough for
// their rows' text; none for any other page, an empty one or a reference
// that does not resolve (the general pass answers those).
struct LeafPage {
    std::span<const LocalsNode> nodes;
    std::size_t room = 0;
    // A packed page: its elements instead of `nodes`.
    const protocol::PackedLeaves* packed = nullptr;
};
std::optional<LeafPage> leaf_page(const LocalsSelection& selection, std::int32_t reference,
                                  const VariablesArguments& arguments);
// The rows of a leaf page written at `at` (within its room) as one JSON
// array, in the bytes write_page_rows writes for the page expand_lazy_locals
// makes; their length, or none when a text is not plain (the general pass
// writes that page).
std::optional<std::size_t> put_leaf_page(char* at, const LeafPage& page, ClientFlags flags);

// A value text of at most 512 bytes as it is; a longer one cut to a
// character boundary at or below byte 512, followed by "… [preview]".
std::string value_preview(std::string_view value);

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals

namespace zoredidaruv::debugger::dap::native::runtime {

// The `__zezuz` member of a lazy array or pointer variable: its native
// kind, bounds and whether its pages can be fetched; none for a node with
// children or of another type.
std::optional<boost::json::object> lazy_array_diagnostics(const locals::LocalsNode& node, bool lazy_array_available);

// What an array reply showed against the window that was asked for.
boost::json::object array_reply_diagnostics(std::int32_t panel, std::int32_t mask, const locals::LocalsNode* node,
                                            std::uint64_t node_count, bool error_present,
                                            const locals::ArrayWindowRequest* expected);

}  // namespace zoredidaruv::debugger::dap::native::runtime
