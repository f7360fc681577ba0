#pragma once
// The size of the variable trees a stopped program's runtime keeps by name:
// each node counts once and weighs the bytes of its five texts. The runtime
// accepts another tree only while the total stays within 4,096 nodes and
// 8,388,608 text bytes.

#include "zoredidaruv/src/debugger/protocol.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

struct TreeMeasure {
    std::uint64_t nodes = 0;
    std::uint64_t text_bytes = 0;
    friend bool operator==(const TreeMeasure&, const TreeMeasure&) = default;
};

inline constexpr std::uint64_t kMaxRetainedNodes = 4096;
inline constexpr std::uint64_t kMaxRetainedTextBytes = 8 * 1024 * 1024;

TreeMeasure measure_tree(const protocol::VariableNode& tree);
// Every retained tree, in key order, plus `extra` when given.
TreeMeasure measure_children(const std::map<std::string, protocol::VariableNode>& retained,
                             std::optional<TreeMeasure> extra = std::nullopt);
// Whether a measure stays within the retained-tree budget.
bool within_retained_budget(const TreeMeasure& measure);

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals
