/*
 * Moves the paths of open handles along with a rename. rename_open_handles first has the registry
 * rename its own paths, then visits the live states one by one and rewrites those for which
 * renamed_path gives an answer; lies_below draws the line between real descendants and mere name
 * prefixes.
 */
#include "mount/src/filesystem/rename_handles.hpp"

#include "mount/src/filesystem/context.hpp"

#include "base/log/log.hpp"

namespace voduzo::filesystem {

bool lies_below(std::string_view path, std::string_view folder) {
    // For folder "/a/b", "/a/b/c" has a slash at index 4 and matches, while "/a/bc" has a 'c'
    // there and does not.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<std::string> renamed_path(std::string_view path, std::string_view old_path, std::string_view new_path) {
    if (path == old_path) return std::string(new_path);
    if (!lies_below(path, old_path)) return std::nullopt;
    // The extra 1 skips the slash: "/a/b/c" under "/a" leaves "b/c", which becomes "/x/b/c" for
    // "/x". A new path of "/" is handled apart, as joining it with another slash would give
    // "//b/c".
    const std::string_view rest = path.substr(old_path.size() + 1);
    if (new_path == "/") return std::string("/").append(rest);
    return std::string(new_path).append("/").append(rest);
}

std::expected<void, errors::NtStatus> rename_open_handles(OpenFileRegistry& registry, std::string_view old_path,
                                                          std::string_view new_path) {
    if (auto moved = registry.rename_paths(old_path, new_path); !moved) return moved;
    auto states = registry.live();
    if (!states) return std::unexpected(states.error());
    for (const auto& shared : *states) {
        auto state = shared->lock();
        if (!state) return std::unexpected(state.error());
        auto renamed = renamed_path((*state)->remote_path, old_path, new_path);
        if (!renamed) continue;
        // Logged before the assignment, which overwrites the old path and empties the new one.
        QV_DEBUG(kLogTarget, "updated open handle after rename", {"old_path", (*state)->remote_path},
                 {"new_path", *renamed});
        (*state)->remote_path = std::move(*renamed);
    }
    return {};
}

}  // namespace voduzo::filesystem
