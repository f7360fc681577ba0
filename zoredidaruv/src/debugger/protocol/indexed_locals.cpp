#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"

#include "zoredidaruv/src/debugger/try.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace zoredidaruv::debugger::protocol {

ZezuzError invalid_raw_aggregate_error() { return protocol_error("invalid raw aggregate value"); }

}  // namespace zoredidaruv::debugger::protocol

namespace zoredidaruv::debugger::protocol::indexed_locals {

namespace {

constexpr std::uint16_t kUtf16 = 1200;
constexpr std::uint32_t kPointerType = 10;
constexpr std::uint32_t kArrayType = 14;

ZezuzError stale() { return invalid_input_error("stale native Locals node"); }

// A reader at the node of `row`, or the stale-node error.
Result<PayloadReader> reader_at(const IndexedLocalsTable& table, std::uint32_t row) {
    if (row >= table.row_count()) return std::unexpected(stale());
    PayloadReader in(table.payload().span());
    // The offsets come from the pass that checked the payload; a table that
    // nevertheless points outside it reads as a truncated payload.
    if (!in.seek(table.rows()[row].offset)) return std::unexpected(protocol_error("truncated debugger event payload"));
    return in;
}

Result<void> skip_field(PayloadReader& in) {
    auto field = read_bytes(in);
    if (!field) return std::unexpected(std::move(field).error());
    return {};
}

// The UTF-16BE value as UTF-8, at most kPreviewBytes of it, and the suffix when cut.
Result<std::string> preview_of(base::ByteSpan value) {
    std::string out;
    const std::size_t units = value.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<char32_t>((value[2 * i] << 8) | value[2 * i + 1]); };
    bool cut = false;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF)
                return std::unexpected(protocol_error("invalid native Locals display text"));
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::unexpected(protocol_error("invalid native Locals display text"));
        }
        const std::size_t before = out.size();
        zezuz::ccsid::append_utf8(out, c);
        if (out.size() > kPreviewBytes) {
            out.resize(before);
            cut = true;
            break;
        }
    }
    if (value.size() % 2 != 0) return std::unexpected(protocol_error("invalid native Locals display text"));
    if (cut) out += kPreviewSuffix;
    return out;
}

}  // namespace

Result<std::uint32_t> child_count(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row) {
    if (kind == HandleKind::Root) return table.root_count();
    if (row >= table.row_count()) return std::unexpected(stale());
    return table.rows()[row].child_count;
}

Result<base::ByteSpan> decode_node_value(const IndexedLocalsTable& table, std::uint32_t row) {
    DEBUGGER_TRY(in, reader_at(table, row));
    DEBUGGER_TRY(name, skip_field(*in));
    DEBUGGER_TRY(number, read_number(*in));
    DEBUGGER_TRY(text1, skip_field(*in));
    DEBUGGER_TRY(text2, skip_field(*in));
    DEBUGGER_TRY(flags, read_number(*in));
    return read_bytes(*in);
}

Result<LocalsNodeSummary> decode_locals_node(const IndexedLocalsTable& table, std::uint32_t row) {
    DEBUGGER_TRY(in, reader_at(table, row));
    DEBUGGER_TRY(skipped_name, skip_field(*in));
    DEBUGGER_TRY(number, read_number(*in));
    LocalsNodeSummary summary;
    DEBUGGER_TRY(name, read_string(*in));
    summary.name = std::move(*name);
    DEBUGGER_TRY(expression, read_string(*in));
    summary.expression = std::move(*expression);
    DEBUGGER_TRY(flags, read_number(*in));
    summary.type_code = *flags;
    DEBUGGER_TRY(value, read_bytes(*in));
    DEBUGGER_TRY(preview, preview_of(*value));
    summary.preview = std::move(*preview);
    summary.child_count = table.rows()[row].child_count;
    return summary;
}

Result<VariableNode> decode_scalar_child(const IndexedLocalsTable& table, std::uint32_t row) {
    if (row >= table.row_count()) return std::unexpected(stale());
    if (table.rows()[row].child_count != 0)
        return std::unexpected(invalid_input_error("aggregate variables cannot be edited as scalars"));
    DEBUGGER_TRY(in, reader_at(table, row));
    DEBUGGER_TRY(node, read_node_head(*in));
    DEBUGGER_TRY(value, skip_field(*in));
    DEBUGGER_TRY(bounds, read_string(*in));
    DEBUGGER_TRY(children, read_number(*in));
    if (*children != 0) return std::unexpected(protocol_error("indexed scalar child count changed"));
    node->bounds = std::move(*bounds);
    return std::move(*node);
}

Result<std::optional<VariableNode>> decode_leaf_node(const IndexedLocalsTable& table, std::uint32_t row) {
    if (row >= table.row_count()) return std::unexpected(stale());
    const auto& index = table.rows()[row];
    if (index.child_count != 0 || (index.flags != kPointerType && index.flags != kArrayType))
        return std::optional<VariableNode>();
    DEBUGGER_TRY(in, reader_at(table, row));
    DEBUGGER_TRY(node, read_node_head(*in));
    DEBUGGER_TRY(value_bytes, read_bytes(*in));
    if (value_bytes->size() > kMaxStringBytes) return std::optional<VariableNode>();
    auto value = zezuz::ccsid::decode(*value_bytes, kUtf16);
    if (!value) return std::unexpected(invalid_raw_aggregate_error());
    DEBUGGER_TRY(bounds, read_string(*in));
    DEBUGGER_TRY(children, read_number(*in));
    if (*children != 0) return std::unexpected(protocol_error("indexed leaf child count changed"));
    node->value = std::move(*value);
    node->bounds = std::move(*bounds);
    return std::optional<VariableNode>(std::move(*node));
}

Result<bool> node_has_kind_14(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row) {
    if (kind == HandleKind::Root) return false;
    if (row >= table.row_count()) return std::unexpected(stale());
    return table.rows()[row].flags == kArrayType;
}

Result<ChildCursor> first_child(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row) {
    if (kind == HandleKind::Root) return ChildCursor{&table, table.root_count(), 0};
    if (row >= table.row_count()) return std::unexpected(stale());
    return ChildCursor{&table, table.rows()[row].child_count, row + 1};
}

std::optional<std::uint32_t> nth_child(ChildCursor& cursor, std::uint32_t n) {
    const auto& rows = cursor.table->rows();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (cursor.remaining == 0 || cursor.next_row >= rows.size()) return std::nullopt;
        cursor.next_row = rows[cursor.next_row].next;
        --cursor.remaining;
    }
    if (cursor.remaining == 0 || cursor.next_row >= rows.size()) return std::nullopt;
    return cursor.next_row;
}

Result<std::vector<ChildHandle>> collect_children(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row,
                                                  std::uint32_t start, std::uint32_t count) {
    DEBUGGER_TRY(cursor, first_child(table, kind, row));
    std::vector<ChildHandle> children;
    auto at = nth_child(*cursor, start);
    while (at && children.size() < count) {
        children.push_back(ChildHandle{*at});
        at = nth_child(*cursor, 1);
    }
    return children;
}

Result<std::vector<ChildHandle>> collect_all_children(const IndexedLocalsTable& table, std::uint32_t row) {
    DEBUGGER_TRY(count, child_count(table, HandleKind::Row, row));
    return collect_children(table, HandleKind::Row, row, 0, *count);
}

}  // namespace zoredidaruv::debugger::protocol::indexed_locals
