// The budgeted locals pass and the indexed table: which form a reply takes,
// the row index and its accessors.

#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"
#include "zoredidaruv/src/debugger/protocol/locals_budget.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"

#include <gtest/gtest.h>

namespace locals_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace protocol = zoredidaruv::debugger::protocol;
namespace il = zoredidaruv::debugger::protocol::indexed_locals;
using channel_test::PayloadBuilder;
using P = PayloadBuilder;

// Builds native locals replies field by field and checks which form decode_locals_event gives
// them: a tree, an indexed table, a bare header or an error. `header` starts a payload, the other
// builders append nodes, `budget` frames and decodes it, and `form` reduces the outcome to a
// string. The bounds are tested from both sides, such as 4,096 nodes against 4,097. The
// IndexedLocals tests address the rows of `family` by index, so a change to its nodes changes the
// numbers they expect.
constexpr double kVersion = 7.60001;

P header(std::uint32_t top_level) {
    P p;
    p.str(u"VIEW1").num(1).num(2).num(3).num(top_level);
    return p;
}

// An error becomes its display text, so one expected string in a case table can name either a form
// or a refusal.
std::string form(const dbg::Result<protocol::NativeEvent>& r) {
    if (!r) return r.error().display();
    if (std::holds_alternative<protocol::LocalsEvent>(*r)) return "tree";
    if (std::holds_alternative<protocol::LocalsHeaderEvent>(*r)) return "header";
    if (std::holds_alternative<protocol::IndexedLocalsEvent>(*r)) return "indexed";
    return "other";
}

dbg::Result<protocol::NativeEvent> budget(const P& p, std::uint32_t kind = 1508) {
    return protocol::locals_budget::decode_locals_event(p.frame(kind), kVersion);
}

// `count` leaves with a `value` each.
P leaves(std::uint32_t count, std::u16string_view value = u"") {
    P p = header(count);
    for (std::uint32_t i = 0; i < count; ++i) p.leaf(value);
    return p;
}

// Each pass writes a node with a child count of 1, so the next node becomes its child. Depth 2
// gives a chain of three nodes, the last a leaf two levels below the top.
P nested(std::uint32_t depth) {
    P p = header(1);
    for (std::uint32_t i = 0; i < depth; ++i) p.node_header().num(1);
    p.leaf(u"x");
    return p;
}

TEST(LocalsBudget, FormsByBounds) {
    struct Case {
        std::string name;
        P payload;
        std::string expected;
        std::uint32_t kind = 1508;
    };
    // The limit counts bytes of UTF-16, two to a character here: 2,049 characters make 4,098
    // bytes, just over 4,096, and 2,048 meet it exactly.
    P big_value = header(1);
    big_value.leaf(std::u16string(2049, u'v'));  // 4,098 bytes
    P value_4096 = header(1);
    value_4096.leaf(std::u16string(2048, u'v'));
    P odd_value = header(1);
    odd_value.str(u"").num(0).str(u"").str(u"").num(0).field({0, 0x41, 0}).str(u"").num(0);
    // An empty node takes 32 bytes, eight fields of four, so the two children announced need at
    // least 64 and cannot fit in 40.
    P short_children = header(1);
    short_children.node_header().num(2).raw_bytes(std::vector<std::uint8_t>(40, 0));
    P trailing = leaves(1);
    trailing.raw_bytes({0});
    const std::vector<Case> cases = {
        {"small tree", leaves(3, u"5"), "tree"},
        {"a node 16 levels below its top-level node",
         [] {
             P p = header(1);
             for (int i = 0; i < 16; ++i) p.node_header().num(1);
             p.leaf();
             return p;
         }(),
         "tree"},
        {"4096 small nodes", leaves(4096), "tree"},
        {"4097 small nodes", leaves(4097), "indexed"},
        {"a value of 4,096 bytes", value_4096, "tree"},
        {"a value of 4,098 bytes", big_value, "indexed"},
        {"20 levels", nested(20), "indexed"},
        {"17 levels", nested(17), "indexed"},
        {"16 levels", nested(16), "tree"},
        {"another frame kind", leaves(1), "invalid scoped locals frame", 1507},
        {"a value of odd length", odd_value, "invalid UTF-16BE debugger event string"},
        {"two children in 40 bytes", short_children, "invalid debugger collection count"},
        {"a trailing byte", trailing, "unexpected trailing debugger event fields"},
    };
    for (const auto& c : cases) EXPECT_EQ(form(budget(c.payload, c.kind)), c.expected) << c.name;

    // More nodes than a table indexes: the header form, which keeps the header.
    auto many = budget(leaves(65537));
    ASSERT_EQ(form(many), "header");
    const auto& h = std::get<protocol::LocalsHeaderEvent>(*many);
    EXPECT_EQ(h.view, "VIEW1");
    EXPECT_EQ(h.number1, 1u);
    EXPECT_EQ(h.number2, 2u);
    EXPECT_EQ(h.number3, 3u);

    // 65,536 nodes indexed in one pass.
    auto indexed = budget(leaves(65536));
    ASSERT_EQ(form(indexed), "indexed");
    const auto& table = *std::get<protocol::IndexedLocalsEvent>(*indexed).table;
    EXPECT_EQ(table.row_count(), 65536u);
    EXPECT_EQ(table.root_count(), 65536u);
    // With leaves alone, a row's `next` is its own index plus one, so the last row, 65,535, points
    // one past the end.
    EXPECT_EQ(table.rows().back().next, 65536u);
}

TEST(LocalsBudget, PayloadSizeLimits) {
    // A payload over 1 MiB takes the indexed form even within the tree's bounds;
    // 4 MiB is the most the pass takes.
    auto sized = [](std::size_t size) {
        P p = header(1);
        const std::size_t fixed = p.size() + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4;  // the node's fields without the value
        // The value fills what the fixed fields leave, as big-endian UTF-16: even bytes stay zero,
        // odd ones become 'a'. `size` must leave an even length, or the value would end in half a
        // character.
        std::vector<std::uint8_t> value(size - fixed, 0x00);
        for (std::size_t i = 1; i < value.size(); i += 2) value[i] = 'a';
        p.str(u"").num(0).str(u"").str(u"").num(0).field(value).str(u"").num(0);
        EXPECT_EQ(p.size(), size);
        return p;
    };
    EXPECT_EQ(form(budget(sized(4 * 1024 * 1024))), "indexed");
    // Two more bytes keep the value in whole characters, so size alone decides. The single extra
    // byte below gets this same text, not the one for trailing fields: the size check comes first.
    EXPECT_EQ(form(budget(sized(4 * 1024 * 1024 + 2))), "invalid scoped locals frame");
    P over_by_one = sized(4 * 1024 * 1024);
    over_by_one.raw_bytes({0});
    EXPECT_EQ(form(budget(over_by_one)), "invalid scoped locals frame");
}

// Root children A (with A1, A2) and B.
std::shared_ptr<const protocol::IndexedLocalsTable> family() {
    // Each line gives a node's fields in wire order, the value sixth and the child count last.
    // Children directly follow their parent, which makes the rows A 0, A1 1, A2 2, B 3 and C,
    // added below, 4.
    P p = header(2);
    p.str(u"DA").num(1).str(u"A").str(u"A").num(7).str(std::u16string(600, u'a')).str(u"").num(2);
    p.str(u"DA1").num(2).str(u"A1").str(u"A.A1").num(10).str(u"ptr").str(u"").num(0);
    p.str(u"DA2").num(3).str(u"A2").str(u"A.A2").num(12).str(std::u16string(512, u'z')).str(u"1..3").num(0);
    p.str(u"DB").num(4).str(u"B").str(u"B").num(14).str(u"arr").str(u"1..10").num(0);
    // A 4,098-byte value makes the reply indexed.
    P q = header(3);
    // The nodes are copied without their header because the top-level count has to grow from 2 to
    // 3.
    q.raw_bytes(
        std::vector<std::uint8_t>(p.bytes().begin() + static_cast<std::ptrdiff_t>(header(2).size()), p.bytes().end()));
    q.str(u"DC").num(5).str(u"C").str(u"C").num(0).str(std::u16string(2049, u'c')).str(u"").num(0);
    auto event = protocol::locals_budget::decode_locals_event(q.frame(1508), kVersion);
    EXPECT_EQ(form(event), "indexed");
    return std::get<protocol::IndexedLocalsEvent>(*event).table;
}

TEST(IndexedLocals, RowsAndChildren) {
    auto table = family();
    ASSERT_EQ(table->row_count(), 5u);
    std::vector<std::uint32_t> next;
    // `next` is the row after a node's whole subtree: A at row 0 jumps over A1 and A2 to 3.
    // Following it from 0 visits the roots 0, 3 and 4 and ends at 5, the row count.
    for (const auto& row : table->rows()) next.push_back(row.next);
    EXPECT_EQ(next, (std::vector<std::uint32_t>{3, 2, 3, 4, 5}));
    EXPECT_EQ(table->rows()[0].child_count, 2u);

    auto rows_of = [](const dbg::Result<std::vector<il::ChildHandle>>& r) {
        std::vector<std::uint32_t> out;
        if (r)
            for (auto h : *r) out.push_back(h.row);
        return out;
    };
    // The last two arguments are the number of children to skip and the most to return, so 1 and 1
    // below give row 3.
    EXPECT_EQ(rows_of(il::collect_children(*table, il::HandleKind::Root, 0, 0, 10)),
              (std::vector<std::uint32_t>{0, 3, 4}));
    EXPECT_EQ(rows_of(il::collect_children(*table, il::HandleKind::Root, 0, 1, 1)), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(rows_of(il::collect_children(*table, il::HandleKind::Root, 0, 5, 1)), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(rows_of(il::collect_all_children(*table, 0)), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(rows_of(il::collect_all_children(*table, 1)), (std::vector<std::uint32_t>{}));
    // The row number is ignored for the root, so 99 is not stale here.
    EXPECT_EQ(*il::child_count(*table, il::HandleKind::Root, 99), 3u);

    auto cursor = il::first_child(*table, il::HandleKind::Row, 0);
    ASSERT_TRUE(cursor);
    // The cursor moves, so the same call gives two answers: one step from A's first child, row 1,
    // reaches row 2, and another finds no sibling.
    EXPECT_EQ(il::nth_child(*cursor, 1), 2u);
    EXPECT_EQ(il::nth_child(*cursor, 1), std::nullopt);

    // A row index equal to the row count is stale, for every accessor.
    const std::string stale = "stale native Locals node";
    EXPECT_EQ(il::child_count(*table, il::HandleKind::Row, 5).error().display(), stale);
    EXPECT_EQ(il::decode_node_value(*table, 5).error().display(), stale);
    EXPECT_EQ(il::decode_locals_node(*table, 5).error().display(), stale);
    EXPECT_EQ(il::decode_scalar_child(*table, 5).error().display(), stale);
    EXPECT_EQ(il::decode_leaf_node(*table, 5).error().display(), stale);
    EXPECT_EQ(il::node_has_kind_14(*table, il::HandleKind::Row, 5).error().display(), stale);
    EXPECT_EQ(il::collect_all_children(*table, 5).error().display(), stale);
    EXPECT_EQ(il::decode_scalar_child(*table, 5).error().category(), zezuz::ErrorCategory::InvalidInput);
}

TEST(IndexedLocals, NodeReads) {
    auto table = family();
    // A value of 600 characters previews as its first 512 and the suffix; one of 512 whole.
    auto a = il::decode_locals_node(*table, 0);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->name, "A");
    EXPECT_EQ(a->expression, "A");
    EXPECT_EQ(a->preview, std::string(512, 'a') + "\u2026 [preview]");
    EXPECT_EQ(a->child_count, 2u);
    EXPECT_EQ(a->type_code, 7u);
    EXPECT_EQ(il::decode_locals_node(*table, 2)->preview, std::string(512, 'z'));
    EXPECT_EQ(il::decode_node_value(*table, 4)->size(), 4098u);

    EXPECT_EQ(il::decode_scalar_child(*table, 0).error().display(), "aggregate variables cannot be edited as scalars");
    auto scalar = il::decode_scalar_child(*table, 2);
    ASSERT_TRUE(scalar);
    // The value is empty although the payload gives this node 512 characters: a scalar child comes
    // back without it, while the leaf nodes below carry theirs.
    EXPECT_EQ(*scalar, (protocol::VariableNode{"DA2", 3, "A2", "A.A2", 12, "", "1..3", {}}));

    // Leaves are the childless pointers and arrays.
    EXPECT_EQ(il::decode_leaf_node(*table, 2).value(), std::nullopt);  // type 12
    EXPECT_EQ(il::decode_leaf_node(*table, 0).value(), std::nullopt);  // has children
    EXPECT_EQ(**il::decode_leaf_node(*table, 1), (protocol::VariableNode{"DA1", 2, "A1", "A.A1", 10, "ptr", "", {}}));
    EXPECT_EQ(**il::decode_leaf_node(*table, 3), (protocol::VariableNode{"DB", 4, "B", "B", 14, "arr", "1..10", {}}));
    EXPECT_TRUE(*il::node_has_kind_14(*table, il::HandleKind::Row, 3));
    EXPECT_FALSE(*il::node_has_kind_14(*table, il::HandleKind::Root, 0));
}

}  // namespace
}  // namespace locals_test
