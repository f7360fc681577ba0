#include "mount/src/filesystem/operations/read_directory.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/directory/listing.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include "platform/src/volume/names.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <algorithm>
#include <utility>

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;

using Transferred = volume::Outcome<std::uint32_t>;

bool by_name(const cache::ListingEntry& a, const cache::ListingEntry& b) { return a.name < b.name; }

// A name the listing may hand out as one entry of a directory.
bool is_single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
           name.find('/') == std::string_view::npos;
}

// A name a caller may ask for inside a directory: one component, no
// wildcard or reserved character, not ending with a full stop or a blank.
bool is_valid_child_name(std::string_view name) {
    if (!is_single_component(name) || name.back() == '.' || name.back() == ' ') return false;
    for (unsigned char c : name) {
        if (c < 0x20 || std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return true;
}

bool at_folder_root(const OpenFileState& state) { return !state.mount_path_index.has_value(); }

// What a name in the directory stands for: its remote path and whether it is
// the drive root that holds the mount folders.
struct ChildTarget {
    std::string remote_path;
    bool folder_root = false;
};

volume::Outcome<ChildTarget> child_path_for_name(const MountFileSystem& context, const OpenFileState& state,
                                                 std::string_view name) {
    if (name == ".") return ChildTarget{state.remote_path, at_folder_root(state)};
    if (name == "..") {
        if (!state.is_mount_folder) return ChildTarget{cache::parent_path(state.remote_path)};
        // Above a mount folder is the drive root: on a whole-drive mount the
        // root itself, else the root that holds the mount folders.
        const auto& layout = *context.layout();
        if (!mount_layout::is_folder_layout(layout)) return ChildTarget{layout.front().path};
        return ChildTarget{"", true};
    }
    if (at_folder_root(state)) {
        auto target = resolve_open_target(context, "\\" + std::string(name));
        if (!target || !target->has_remote_path()) return std::unexpected(volume::STATUS_OBJECT_NAME_NOT_FOUND);
        return ChildTarget{target->remote_path};
    }
    if (!is_valid_child_name(name)) return std::unexpected(volume::STATUS_INVALID_PARAMETER);
    return ChildTarget{cache::child_path(state.remote_path, name)};
}

// The entry's file information as the drive reports it.
volume::Outcome<volume::FileInfo> info_of(MountFileSystem& context, const ChildTarget& target) {
    if (target.folder_root) return fill_file_info(target.remote_path, root_metadata());
    auto metadata = lookup_entry(context, target.remote_path);
    if (!metadata) return std::unexpected(metadata.error());
    return fill_file_info(target.remote_path, *metadata);
}

// The drive root of mount folders and the mount folders show no dot entries.
// Answers false when the buffer filled.
volume::Outcome<bool> add_dot_entries(MountFileSystem& context, const OpenFileState& state, std::string_view marker,
                                      volume::DirectoryBuffer& buffer) {
    if (state.is_mount_folder || at_folder_root(state)) return true;
    if (marker.empty()) {
        if (!buffer.add({".", fill_file_info(state.remote_path, state.metadata)})) return false;
    }
    if (marker.empty() || marker == ".") {
        const std::string parent = cache::parent_path(state.remote_path);
        auto metadata = lookup_entry(context, parent);
        if (!metadata) return std::unexpected(metadata.error());
        if (!buffer.add({"..", fill_file_info(parent, *metadata)})) return false;
    }
    return true;
}

// The remote path of a listed entry.
volume::Outcome<std::string> listed_child_path(const MountFileSystem& context, const OpenFileState& state,
                                               std::string_view name) {
    if (!at_folder_root(state)) {
        if (!is_single_component(name)) return std::unexpected(volume::STATUS_UNEXPECTED_NETWORK_ERROR);
        return cache::child_path(state.remote_path, name);
    }
    auto target = resolve_open_target(context, "\\" + std::string(name));
    if (!target) return std::unexpected(volume::STATUS_OBJECT_NAME_NOT_FOUND);
    return target->remote_path;
}

}  // namespace

std::vector<cache::ListingEntry> enumerable_listing(std::string_view directory,
                                                    std::vector<cache::ListingEntry> entries) {
    std::erase_if(entries, [&](const cache::ListingEntry& entry) {
        if (volume::utf16_units(entry.name) <= volume::kMaxNameUnits) return false;
        QV_WARN(kReadLogTarget, "skipped directory entry whose name is too long for a directory entry",
                {"path", directory}, {"name", entry.name}, {"units", volume::utf16_units(entry.name)});
        return true;
    });
    std::stable_sort(entries.begin(), entries.end(), by_name);
    return entries;
}

Transferred fill_directory_buffer(MountFileSystem& context, const OpenFileState& state, std::string_view marker,
                                  volume::DirectoryBuffer& buffer) {
    // 1. "." and "..".
    auto room = add_dot_entries(context, state, marker, buffer);
    if (!room) return std::unexpected(room.error());
    if (!*room) return buffer.bytes_transferred();
    // 2. Where to start.
    const auto& listing = state.directory_listing ? *state.directory_listing : std::vector<cache::ListingEntry>{};
    auto next = listing.begin();
    if (!marker.empty() && marker != "." && marker != "..") {
        next = std::upper_bound(listing.begin(), listing.end(), marker,
                                [](std::string_view m, const cache::ListingEntry& e) { return m < e.name; });
    }
    // 3. The entries.
    for (; next != listing.end(); ++next) {
        auto path = listed_child_path(context, state, next->name);
        if (!path) return std::unexpected(path.error());
        if (volume::utf16_units(next->name) > volume::kMaxNameUnits) continue;
        // A member's size is the size of its text, known once the text is
        // read: until then the entry's attributes come by a lookup of their
        // own, which reads the text.
        EntryMetadata metadata = next->metadata;
        // The mount folders of the drive root are listed from the layout
        // alone, without their host folders' times: theirs come by a lookup.
        bool on_request = at_folder_root(state);
        if (metadata.buffered && !metadata.directory) {
            auto size = cached_content_size(*context.caches(), *path, metadata);
            if (!size) return std::unexpected(size.error());
            if (*size) metadata.size = **size;
            on_request = !*size;
        }
        if (!buffer.add({next->name, fill_file_info(*path, metadata), on_request})) return buffer.bytes_transferred();
    }
    // 4. The end.
    buffer.add_end();
    return buffer.bytes_transferred();
}

base::async::Awaitable<Transferred> read_directory_body(MountFileSystem& context,
                                                        std::shared_ptr<MountFileContext> file,
                                                        volume::ReadDirectoryRequest request,
                                                        volume::DirectoryBuffer& buffer) {
    // 1. A pattern names one child.
    if (request.pattern) {
        auto lookup =
            base::async::spawn_blocking([&] { return get_dir_info_by_name(context, file, *request.pattern); });
        auto found = co_await std::move(lookup);
        if (!found) co_return std::unexpected(found.error());
        if (buffer.add(*found)) buffer.add_end();
        co_return buffer.bytes_transferred();
    }
    const std::string& marker = request.marker;
    for (;;) {
        // 3. The state.
        std::string path;
        {
            auto state = co_await lock_state_from_runtime(*file->state());
            if (!state) co_return std::unexpected(state.error());
            if (!(*state)->metadata.directory) co_return std::unexpected(volume::STATUS_NOT_A_DIRECTORY);
            // 4. A continuation is served from the kept listing.
            if (!marker.empty() && (*state)->directory_listing) {
                state->unlock();
                auto fill = base::async::spawn_blocking([&]() -> Transferred {
                    auto again = file->state()->lock();
                    if (!again) return std::unexpected(again.error());
                    return fill_directory_buffer(context, **again, marker, buffer);
                });
                co_return co_await std::move(fill);
            }
            path = (*state)->remote_path;
        }
        // 5.-6. The listing, without the state lock.
        auto listed = co_await directory::list_directory_async(context, path);
        if (!listed) co_return std::unexpected(listed.error());
        auto entries = enumerable_listing(path, std::move(*listed));
        // 7.-9. Kept and filled, unless the directory was renamed meanwhile.
        auto keep_and_fill = base::async::spawn_blocking([&]() -> std::optional<Transferred> {
            auto state = file->state()->lock();
            if (!state) return Transferred(std::unexpected(state.error()));
            if ((*state)->remote_path != path) return std::nullopt;
            QV_DEBUG(kReadLogTarget, "started asynchronous IFS directory enumeration", {"path", path},
                     {"entries", entries.size()});
            (*state)->directory_listing = std::move(entries);
            return fill_directory_buffer(context, **state, marker, buffer);
        });
        auto filled = co_await std::move(keep_and_fill);
        if (filled) co_return std::move(*filled);
    }
}

void read_directory(MountFileSystem& context, const volume::FileContextRef& file, volume::ReadDirectoryRequest request,
                    volume::DirectoryBuffer& buffer, volume::PendingReply<std::uint32_t> reply) {
    auto mount_file = std::dynamic_pointer_cast<MountFileContext>(file);
    if (!mount_file) {
        reply.fail(volume::STATUS_INVALID_PARAMETER);
        return;
    }
    auto body = read_directory_body(context, std::move(mount_file), std::move(request), buffer);
    answer_later(context.runtime(), "read_directory", std::move(reply), std::move(body));
}

volume::Outcome<volume::DirInfo> get_dir_info_by_name(MountFileSystem& context, const volume::FileContextRef& file,
                                                      std::string_view name) {
    const auto* mount_file = dynamic_cast<const MountFileContext*>(file.get());
    if (!mount_file) return std::unexpected(volume::STATUS_INVALID_PARAMETER);
    ChildTarget target;
    std::string directory;
    {
        auto state = mount_file->state()->lock();
        if (!state) return std::unexpected(state.error());
        if (!(*state)->metadata.directory) return std::unexpected(volume::STATUS_NOT_A_DIRECTORY);
        directory = (*state)->remote_path;
        auto child = child_path_for_name(context, **state, name);
        if (!child) return std::unexpected(child.error());
        target = std::move(*child);
    }
    auto info = info_of(context, target);
    if (!info) return std::unexpected(info.error());
    if (volume::utf16_units(name) > volume::kMaxNameUnits)
        return std::unexpected(volume::STATUS_INSUFFICIENT_RESOURCES);
    QV_DEBUG(kReadLogTarget, "resolved IFS directory entry by name", {"directory", directory}, {"name", name});
    return volume::DirInfo{std::string(name), *info};
}

}  // namespace voduzo::filesystem::operations
