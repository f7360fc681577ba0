/*
 * Keeps two indexes under one mutex: node ids to their records, and sorted paths to ids. The
 * kernel's lookup count decides how long a record lives, while the path index holds just the nodes
 * that still name an entry, so a record can outlive its path. Removal and rename take paths away
 * through detach_locked, which leaves the records in place. Flags, told attributes and change
 * marks sit on the record and go with it.
 */
#include "platform/src/fuse/node_table.hpp"

#include <vector>

namespace platform::fuse {

namespace {

// The prefix every path below `folder` starts with.
std::string below(std::string_view folder) {
    // The added backslash keeps siblings out: "\docs" gives "\docs\", which "\docs2" does not
    // start with. The root already ends in one and stays "\".
    std::string prefix(folder);
    if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
    return prefix;
}

}  // namespace

NodeTable::NodeTable() {
    nodes_.emplace(kRootNode, Node{.path = "\\", .lookups = 1});
    by_path_.emplace("\\", kRootNode);
}

// Search and insert happen under one lock, so two threads that look up the same new path get the
// same id, with two lookups counted.
NodeId NodeTable::remember(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto found = by_path_.find(path); found != by_path_.end()) {
        ++nodes_.at(found->second).lookups;
        return found->second;
    }
    const NodeId id = next_id_++;
    nodes_.emplace(id, Node{.path = path, .lookups = 1});
    by_path_.emplace(path, id);
    return id;
}

bool NodeTable::forget(NodeId node, std::uint64_t count) {
    if (node == kRootNode) return false;
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (found == nodes_.end()) return false;
    auto& entry = found->second;
    // The count is unsigned, so it is clamped: forgetting 5 of 2 lookups gives 0 instead of
    // wrapping to a huge number.
    entry.lookups = count >= entry.lookups ? 0 : entry.lookups - count;
    if (entry.lookups > 0) return false;
    // A detached node still carries its old path text, which may name another node by now; erasing
    // by it would drop that node's entry.
    if (entry.has_path) by_path_.erase(entry.path);
    nodes_.erase(found);
    return true;
}

std::optional<std::string> NodeTable::path_of(NodeId node) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (found == nodes_.end() || !found->second.has_path) return std::nullopt;
    return found->second.path;
}

bool NodeTable::known(NodeId node) const {
    std::lock_guard lock(mutex_);
    return nodes_.contains(node);
}

std::optional<NodeId> NodeTable::node_of(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto found = by_path_.find(path);
    if (found == by_path_.end()) return std::nullopt;
    return found->second;
}

// The caller holds mutex_, which is not recursive. Iterators are gathered first and erased
// afterwards; erasing from a std::map leaves the other iterators valid.
void NodeTable::detach_locked(std::string_view path, bool replaced) {
    std::vector<std::map<std::string, NodeId>::iterator> gone;
    if (auto exact = by_path_.find(path); exact != by_path_.end()) gone.push_back(exact);
    // The entry itself is looked up apart from the range because siblings can sort between them:
    // "\a.txt" comes after "\a" but before "\a\b".
    const std::string prefix = below(path);
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
        gone.push_back(it);
    }
    for (auto it : gone) {
        // For the path "\" the prefix is "\" too, so the root is gathered twice; skipping it also
        // avoids erasing one iterator twice.
        if (it->second == kRootNode) continue;
        auto& node = nodes_.at(it->second);
        node.has_path = false;
        // Just the node at the exact path counts as replaced; those below it merely lose their
        // paths.
        node.replaced = replaced && it->first == path;
        by_path_.erase(it);
    }
}

void NodeTable::remove(std::string_view path) {
    std::lock_guard lock(mutex_);
    detach_locked(path);
}

void NodeTable::rename(std::string_view from, std::string_view to) {
    std::lock_guard lock(mutex_);
    if (from == to) return;
    // The target must be free first: emplace does not overwrite, so a path still taken would keep
    // the moved node out of the index.
    detach_locked(to, true);
    std::vector<std::pair<std::string, NodeId>> moved;
    if (auto exact = by_path_.find(from); exact != by_path_.end()) moved.emplace_back(exact->first, exact->second);
    const std::string prefix = below(from);
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
        moved.emplace_back(it->first, it->second);
    }
    for (const auto& [old_path, id] : moved) {
        if (id == kRootNode) continue;
        by_path_.erase(old_path);
        std::string new_path(to);
        // The tail after `from` is kept: moving "\a" to "\b" turns "\a\x" into "\b\x", and the
        // entry itself has an empty tail.
        new_path += std::string_view(old_path).substr(from.size());
        nodes_.at(id).path = new_path;
        by_path_.emplace(std::move(new_path), id);
    }
}

std::optional<std::string> NodeTable::replaced_path(NodeId node) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (found == nodes_.end() || found->second.has_path || !found->second.replaced) return std::nullopt;
    return found->second.path;
}

void NodeTable::set_uncached(NodeId node, bool uncached) {
    std::lock_guard lock(mutex_);
    if (auto found = nodes_.find(node); found != nodes_.end()) found->second.uncached = uncached;
}

bool NodeTable::uncached(NodeId node) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    return found != nodes_.end() && found->second.uncached;
}

void NodeTable::told(NodeId node, std::uint64_t size, std::uint64_t last_write_time) {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (found == nodes_.end()) return;
    found->second.told = true;
    found->second.told_size = size;
    found->second.told_write_time = last_write_time;
}

bool NodeTable::told_otherwise(NodeId node, std::uint64_t size, std::uint64_t last_write_time) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (found == nodes_.end() || !found->second.told) return false;
    return found->second.told_size != size || found->second.told_write_time != last_write_time;
}

std::uint64_t NodeTable::changes_now() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void NodeTable::changed_here(NodeId node) {
    std::lock_guard lock(mutex_);
    // Counting up before storing makes the first change 1, which is later than a mark of 0 taken
    // before it but not than a mark of 1 taken after it.
    ++changes_;
    if (auto found = nodes_.find(node); found != nodes_.end()) found->second.changed_at = changes_;
}

bool NodeTable::changed_since(NodeId node, std::uint64_t mark) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    return found != nodes_.end() && found->second.changed_at > mark;
}

std::size_t NodeTable::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

}  // namespace platform::fuse
