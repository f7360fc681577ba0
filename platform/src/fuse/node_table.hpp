#pragma once
// The kernel's node ids and the drive paths they stand for. The kernel learns
// a node from a lookup, a create or a directory listing and holds it until it
// forgets as many lookups as it was given; a node keeps its id while it is
// renamed (with everything below it) and loses its path when its entry is
// removed, while open handles may still use it. Ids are never reused.
//
// Thread-safe: the kernel's requests arrive on several threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::fuse {

using NodeId = std::uint64_t;
// The drive root, "\", which the kernel never forgets.
inline constexpr NodeId kRootNode = 1;

class NodeTable {
public:
    NodeTable();

    // The node of `path`, made when the kernel does not know it yet; the
    // kernel holds one more lookup of it.
    NodeId remember(const std::string& path);
    // The kernel dropped `count` lookups; the node goes when none is left
    // (true when it went).
    bool forget(NodeId node, std::uint64_t count);

    // The drive path of a node; none for an unknown node or one whose entry
    // was removed.
    std::optional<std::string> path_of(NodeId node) const;
    std::optional<NodeId> node_of(std::string_view path) const;
    // Whether the kernel still holds the node, with a path or without.
    bool known(NodeId node) const;

    // The entry at `path` is gone: its node, and those below it, keep their
    // ids but name no path any more.
    void remove(std::string_view path);
    // The entry at `from` is now at `to`, and so is everything below it; a
    // node at `to` (the replaced entry) loses its path first.
    void rename(std::string_view from, std::string_view to);
    // The path a file node had when a rename put another entry in its place
    // (its name now holds that entry); none for a node that has a path, was
    // removed, or is unknown.
    std::optional<std::string> replaced_path(NodeId node) const;

    // Whether the kernel must not cache the node's attributes (its content
    // is buffered by the file system and may change size behind it).
    void set_uncached(NodeId node, bool uncached);
    bool uncached(NodeId node) const;

    // The size and modification time the kernel was last given for a file
    // node, and whether `size` and `last_write_time` differ from them (false
    // for a node it was given none of).
    void told(NodeId node, std::uint64_t size, std::uint64_t last_write_time);
    bool told_otherwise(NodeId node, std::uint64_t size, std::uint64_t last_write_time) const;

    // Changes made through this mount. A listing notes `changes_now()`
    // before it asks the file system for its entries; a file node this
    // mount changed since (`changed_here`: written, truncated, timed, its
    // writes sent) may have other attributes than the listing found, and
    // the listing must not give the kernel those: it would take them as
    // the file's, and a file just written would read back empty or short
    // for as long as it keeps them.
    std::uint64_t changes_now() const;
    void changed_here(NodeId node);
    // Whether the node was changed here after `mark` (a changes_now()).
    bool changed_since(NodeId node, std::uint64_t mark) const;

    // Nodes the kernel holds (the root included).
    std::size_t size() const;

private:
    struct Node {
        std::string path;
        std::uint64_t lookups = 0;
        bool has_path = true;
        // Lost its path to an entry renamed over it.
        bool replaced = false;
        bool uncached = false;
        bool told = false;
        std::uint64_t told_size = 0;
        std::uint64_t told_write_time = 0;
        // The count of changes made here when this node last changed.
        std::uint64_t changed_at = 0;
    };

    void detach_locked(std::string_view path, bool replaced = false);

    mutable std::mutex mutex_;
    std::unordered_map<NodeId, Node> nodes_;
    // Ordered, so that everything below a folder is one range.
    std::map<std::string, NodeId, std::less<>> by_path_;
    NodeId next_id_ = kRootNode + 1;
    std::uint64_t changes_ = 0;
};

}  // namespace platform::fuse
