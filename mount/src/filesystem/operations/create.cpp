#include "mount/src/filesystem/operations/create.hpp"

#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/open_file.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include <chrono>
#include <memory>
#include <variant>

namespace voduzo::filesystem::operations {

namespace volume = platform::volume;

namespace {

// Whether the path is a name the drive knows to be missing from an ordinary
// IFS folder (the kernel looks a name up just before it creates it), so that
// the new file needs none of the checks of where a link into QSYS leads.
bool new_ordinary_file(MountFileSystem& context, const std::string& path) {
    if (rudiv::qsys::is_qsys_path(path)) return false;
    auto cached = context.caches()->metadata.lookup(path);
    if (!cached) return false;
    const auto* missing = std::get_if<cache::Missing>(&*cached);
    return missing && missing->kind == cache::AbsenceKind::NameNotFound && missing->ordinary_folder;
}

}  // namespace

volume::Outcome<volume::Opened> create(MountFileSystem& context, const volume::CreateRequest& request) {
    auto target = resolve_open_target(context, request.file_name);
    if (!target) return std::unexpected(target.error());
    if (auto allowed = check_target_writable(context, target->remote_path, target->has_remote_path(),
                                             target->is_mount_folder, target->read_only);
        !allowed)
        return std::unexpected(allowed.error());
    HostContexts host(context);
    const std::string& path = target->remote_path;
    if (host.upkeep().clear_baseline_marks)
        if (auto failed = host.upkeep().clear_baseline_marks(path)) return std::unexpected(*failed);
    const bool directory = (request.create_options & volume::kFileDirectoryFile) != 0;
    const bool ordinary_file = !directory && new_ordinary_file(context, path);
    auto created = context.runtime().block_on(
        ifs::write::create_entry(host.changes(), path, directory, request.allocation_size, request.create_options,
                                 request.granted_access, std::chrono::system_clock::now(), ordinary_file));
    if (!created) return std::unexpected(created.error());
    const volume::FileInfo info = fill_file_info(path, created->metadata);
    // A member made through the handle is empty on the host: what the handle
    // writes is its new text, saved whole at the handle's flush.
    const bool member_text = created->buffered_content.has_value();
    const bool data_write = (request.granted_access & (volume::kFileWriteData | volume::kFileAppendData)) != 0;
    OpenFileState state{.mount_path_index = target->mount_path_index,
                        .remote_path = path,
                        .metadata = created->metadata,
                        .process_id = request.caller.process_id,
                        .is_mount_folder = target->is_mount_folder,
                        .mount_path_read_only = target->read_only,
                        .data_write_open = data_write,
                        .buffered_content = created->buffered_content.value_or(nullptr),
                        .range_tracking = member_text};
    // The member is the one this process has just made: what it read or
    // wrote of a member of that name before (one it removed since) is no
    // version to hold its writes against, and its save becomes its baseline.
    if (member_text) source::write::accept_writer(state);
    auto file = register_open_file(context, std::move(state));
    if (!file) return std::unexpected(file.error());
    return volume::Opened{.context = std::move(*file), .file_info = info, .normalized_name = request.file_name};
}

}  // namespace voduzo::filesystem::operations
