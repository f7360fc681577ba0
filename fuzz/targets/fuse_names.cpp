// Names as the FUSE adapter receives them from the kernel (platform): a
// script of lookups, forgets, removals and renames, each with a name of the
// input's bytes, over the adapter's node table. Checked: a name becomes a
// child path only when it is a valid component, and then exactly as the
// parent's path, one backslash and the name; every node that still names a
// path is the node of that path, through every rename and removal.

#include "fuzz/support/check.hpp"
#include "platform/src/fuse/node_table.hpp"
#include "platform/src/volume/names.hpp"

#include <string>
#include <vector>

namespace fuse = platform::fuse;
namespace volume = platform::volume;

namespace {

// The next name of the script: bytes up to a NUL (at most 300).
std::string next_name(std::string_view& rest) {
    const auto end = rest.find('\0');
    std::string name(rest.substr(0, std::min<std::size_t>(end, 300)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return name;
}

// Whether `path` is `folder` or lies below it.
bool within(std::string_view path, std::string_view folder) {
    if (folder == "\\") return true;
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '\\');
}

void check_nodes(const fuse::NodeTable& table, const std::vector<fuse::NodeId>& nodes) {
    for (const auto node : nodes) {
        const auto path = table.path_of(node);
        if (!path) continue;
        FUZZ_CHECK(!path->empty() && path->front() == '\\', "a node path outside the drive root: " + *path);
        FUZZ_CHECK(table.node_of(*path) == node, "a node's path names another node: " + *path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    fuse::NodeTable table;
    std::vector<fuse::NodeId> nodes = {fuse::kRootNode};
    for (int step = 0; step < 64 && !rest.empty(); ++step) {
        const auto op = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        const auto pick = [&](std::uint8_t k) { return nodes[k % nodes.size()]; };
        const std::string name = next_name(rest);
        const auto parent = table.path_of(pick(op >> 2));
        auto child = volume::child_drive_path(parent.value_or("\\"), name);
        if (child) {
            const std::string expected =
                parent.value_or("\\") + (parent.value_or("\\").back() == '\\' ? "" : "\\") + name;
            FUZZ_CHECK(*child == expected, "a child path other than parent, backslash and name: " + *child);
            FUZZ_CHECK(name.find_first_of("\\/") == std::string::npos && name != "." && name != "..",
                       "a name taken that no drive path component can be: " + name);
        }
        switch (op & 3) {
            case 0:
                if (child) nodes.push_back(table.remember(*child));
                break;
            case 1:
                table.forget(pick(op >> 2), 1 + (op >> 6));
                break;
            case 2:
                if (child) table.remove(*child);
                break;
            case 3:
                // As the kernel renames: never an entry into itself or below
                // it, never onto a folder that holds it.
                if (child) {
                    const auto to = table.path_of(pick(op >> 4));
                    if (to && !within(*to, *child) && !within(*child, *to)) table.rename(*child, *to);
                }
                break;
        }
        check_nodes(table, nodes);
    }
    return 0;
}
