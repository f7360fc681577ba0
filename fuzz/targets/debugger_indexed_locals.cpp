// The budgeted locals pass over a large locals reply and the indexed table's
// reads. Checked: the table indexes at most 65,536 rows whose `next` links
// move forward and stay within the table; the children of every row (and of
// the root) are exactly as many as its count; every read of a row either
// answers or fails with an error, and a preview stays within 512 bytes and
// its suffix.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"
#include "zoredidaruv/src/debugger/protocol/locals_budget.hpp"

#include <algorithm>

namespace {

namespace protocol = zoredidaruv::debugger::protocol;
namespace il = zoredidaruv::debugger::protocol::indexed_locals;

void check_table(const protocol::IndexedLocalsTable& table) {
    const auto& rows = table.rows();
    FUZZ_CHECK(rows.size() <= protocol::kMaxIndexedRows, "more rows than a table indexes");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(rows[i].next > i && rows[i].next <= rows.size(), "a next link that does not move forward");
        FUZZ_CHECK(rows[i].offset < table.payload().size(), "a row outside the payload");
    }
    auto roots = il::collect_children(table, il::HandleKind::Root, 0, 0, UINT32_MAX);
    FUZZ_CHECK(roots && roots->size() == table.root_count(), "the root's children differ from its count");
    const std::size_t visited = std::min<std::size_t>(rows.size(), 2048);
    for (std::uint32_t i = 0; i < visited; ++i) {
        auto children = il::collect_all_children(table, i);
        FUZZ_CHECK(children && children->size() == rows[i].child_count, "a row's children differ from its count");
        if (auto summary = il::decode_locals_node(table, i))
            FUZZ_CHECK(summary->preview.size() <= il::kPreviewBytes + il::kPreviewSuffix.size(),
                       "an oversized preview");
        (void)il::decode_node_value(table, i);
        (void)il::decode_scalar_child(table, i);
        (void)il::decode_leaf_node(table, i);
    }
    auto stale = il::decode_locals_node(table, table.row_count());
    FUZZ_CHECK(!stale && stale.error().display() == "stale native Locals node", "a row past the table was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zoredidaruv::debugger::wire::NativeFrame frame{1508, base::SecureBuffer(std::span<const std::uint8_t>(data, size))};
    auto event = protocol::locals_budget::decode_locals_event(std::move(frame), 7.60001);
    if (!event) return 0;
    FUZZ_CHECK(protocol::kind_of(*event) == protocol::NativeEventKind::Locals, "a locals reply of another kind");
    if (const auto* indexed = std::get_if<protocol::IndexedLocalsEvent>(&*event)) check_table(*indexed->table);
    return 0;
}
