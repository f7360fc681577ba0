#pragma once
// A large locals reply kept as it came, with a compact index of its nodes:
// one row per node in payload order (depth first, parents before their
// children), each with the node's offset, the row after its whole subtree,
// its child count and its type code. Single nodes are read out of the
// payload on demand (for a variables page, a value preview, an edit), so a
// reply of up to 4 MiB never becomes a tree in memory.
//
// The children of row i are rows i+1, next(i+1), next(next(i+1)), ...;
// the top-level nodes are rows 0, next(0), ... The table never changes
// after decoding; its payload is wiped when it goes.

#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zoredidaruv::debugger::protocol {

struct IndexedLocalsNode {
    std::uint32_t offset = 0;  // of the node's first byte in the payload
    std::uint32_t next = 0;    // the first row after the node's subtree
    std::uint32_t child_count = 0;
    std::uint32_t flags = 0;  // the node's type code
    friend bool operator==(const IndexedLocalsNode&, const IndexedLocalsNode&) = default;
};

inline constexpr std::size_t kMaxIndexedRows = 65536;

class IndexedLocalsTable {
public:
    IndexedLocalsTable(base::SecureBuffer payload, std::vector<IndexedLocalsNode> rows, std::uint32_t root_count)
        : payload_(std::move(payload)), rows_(std::move(rows)), root_count_(root_count) {}

    static constexpr std::uint32_t frame_kind() { return kLocals; }
    const base::SecureBuffer& payload() const { return payload_; }
    const std::vector<IndexedLocalsNode>& rows() const { return rows_; }
    std::uint32_t row_count() const { return static_cast<std::uint32_t>(rows_.size()); }
    std::uint32_t root_count() const { return root_count_; }

private:
    base::SecureBuffer payload_;
    std::vector<IndexedLocalsNode> rows_;
    std::uint32_t root_count_ = 0;
};

// "invalid raw aggregate value": a value that the UTF-16BE converter refused.
ZezuzError invalid_raw_aggregate_error();

}  // namespace zoredidaruv::debugger::protocol

namespace zoredidaruv::debugger::protocol::indexed_locals {

// A node handle of the runtime: the table's root, or one of its rows.
enum class HandleKind : std::uint8_t { Root, Row };

struct ChildHandle {
    std::uint32_t row = 0;
    friend bool operator==(const ChildHandle&, const ChildHandle&) = default;
};

// What a variables list shows of a node.
struct LocalsNodeSummary {
    std::string name;
    std::string expression;
    // At most 512 bytes of the value's UTF-8, then "… [preview]" when cut.
    std::string preview;
    std::uint32_t child_count = 0;
    std::uint32_t type_code = 0;
};

inline constexpr std::size_t kPreviewBytes = 512;
inline constexpr std::string_view kPreviewSuffix = "\u2026 [preview]";

// Every accessor that takes a row fails with InvalidInput "stale native
// Locals node" for a row not below the row count.

// The root's count for the root, else the row's.
Result<std::uint32_t> child_count(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row);
// The value's UTF-16BE bytes as they stand in the payload.
Result<base::ByteSpan> decode_node_value(const IndexedLocalsTable& table, std::uint32_t row);
Result<LocalsNodeSummary> decode_locals_node(const IndexedLocalsTable& table, std::uint32_t row);
// The node for editing a scalar: its texts and numbers, an empty value, no children.
Result<VariableNode> decode_scalar_child(const IndexedLocalsTable& table, std::uint32_t row);
// The whole node of a childless pointer (10) or array (14) with a value of
// at most 4,096 bytes; nothing for any other node.
Result<std::optional<VariableNode>> decode_leaf_node(const IndexedLocalsTable& table, std::uint32_t row);
// Whether the node is an array (type code 14); false for the root.
Result<bool> node_has_kind_14(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row);

// Walks a parent's children along the rows' `next` links.
struct ChildCursor {
    const IndexedLocalsTable* table = nullptr;
    std::uint32_t remaining = 0;  // children still to visit
    std::uint32_t next_row = 0;   // the row of the next child
};

Result<ChildCursor> first_child(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row);
// Moves on `n` children and says which row that reached; nothing when the
// parent's children run out first.
std::optional<std::uint32_t> nth_child(ChildCursor& cursor, std::uint32_t n);
// The parent's children from the `start`-th, at most `count` of them.
Result<std::vector<ChildHandle>> collect_children(const IndexedLocalsTable& table, HandleKind kind, std::uint32_t row,
                                                  std::uint32_t start, std::uint32_t count);
// All children of a row.
Result<std::vector<ChildHandle>> collect_all_children(const IndexedLocalsTable& table, std::uint32_t row);

}  // namespace zoredidaruv::debugger::protocol::indexed_locals
