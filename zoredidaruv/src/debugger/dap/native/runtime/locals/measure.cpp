#include "zoredidaruv/src/debugger/dap/native/runtime/locals/measure.hpp"

#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

namespace {

std::uint64_t text_bytes(const protocol::VariableNode& node) {
    return node.descriptor_text.size() + node.name.size() + node.expression.size() + node.value.size() +
           node.bounds.size();
}

}  // namespace

TreeMeasure measure_tree(const protocol::VariableNode& tree) {
    TreeMeasure measure;
    // An explicit stack: a kept tree may be deeper than a decoded event's.
    // It holds only nodes with children, so a tree of leaves under one node
    // (a window's elements) is measured without allocating it.
    std::vector<const protocol::VariableNode*> open;
    for (const auto* node = &tree; node;) {
        ++measure.nodes;
        measure.text_bytes += text_bytes(*node);
        // Leaves (the elements of a window, most fields of a structure)
        // are counted where they are met, not stacked.
        for (const auto& child : node->children) {
            if (!child.children.empty()) {
                open.push_back(&child);
                continue;
            }
            ++measure.nodes;
            measure.text_bytes += text_bytes(child);
        }
        node = nullptr;
        if (!open.empty()) {
            node = open.back();
            open.pop_back();
        }
    }
    return measure;
}

TreeMeasure measure_children(const std::map<std::string, protocol::VariableNode>& retained,
                             std::optional<TreeMeasure> extra) {
    TreeMeasure total;
    for (const auto& [name, tree] : retained) {
        const auto m = measure_tree(tree);
        total.nodes += m.nodes;
        total.text_bytes += m.text_bytes;
    }
    if (extra) {
        total.nodes += extra->nodes;
        total.text_bytes += extra->text_bytes;
    }
    return total;
}

bool within_retained_budget(const TreeMeasure& measure) {
    return measure.nodes <= kMaxRetainedNodes && measure.text_bytes <= kMaxRetainedTextBytes;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals
