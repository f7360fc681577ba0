#pragma once
// The one large locals reply a channel admits after a locals request (up
// to 4 MiB, more than 4,096 nodes, deeper than 16 levels, values longer
// than 4,096 bytes): checked in one pass without building a tree, then
// decoded as the ordinary tree when it fits the tree's bounds, kept as an
// indexed table when it does not, and reduced to its header when it has
// more nodes than a table indexes.
//
// The pass allocates only the row table (16 bytes a node, at most 65,536
// rows) and one stack entry per open level; it converts and copies no
// string and does not recurse, so no tree can exhaust the thread's stack.

#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"

namespace zoredidaruv::debugger::protocol::locals_budget {

inline constexpr std::size_t kMaxPayload = 4 * 1024 * 1024;
inline constexpr std::size_t kTreePayload = 1024 * 1024;

// One of the three locals forms, or an error (Protocol "invalid scoped
// locals frame" for another kind or a payload above 4 MiB). Consumes the
// frame; its payload is wiped unless the indexed table keeps it.
Result<NativeEvent> decode_locals_event(wire::NativeFrame frame, double data_version);

}  // namespace zoredidaruv::debugger::protocol::locals_budget
