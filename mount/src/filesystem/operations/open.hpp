#pragma once
// Open: the volume operation that opens an existing entry of the drive. It
// resolves the drive path to its remote target, refuses writes the mount does
// not allow, obtains the entry's metadata (revalidated when the caller will
// touch data), reports the entry's file information and registers the new
// per-open state with the context.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::filesystem::operations {

inline constexpr std::string_view kReadLogTarget = "voduzo::filesystem::operations::read";

inline constexpr std::uint32_t kWriteIntent = 0x500D0116;
inline constexpr std::uint32_t kWriteIntentBeyondAdding = 0x500D0150;
inline constexpr std::uint32_t kAddEntries = 0x6;
inline constexpr std::uint32_t kDataOrAttributeAccess = 0x117;
inline constexpr std::uint32_t kContentWriteAccess = 0x116;

// What a drive path names: nothing remote (the drive root that holds the
// mount folders) or a remote target.
struct OpenTarget {
    std::optional<std::size_t> mount_path_index;
    std::string remote_path;  // empty for the drive root of mount folders
    bool is_mount_folder = true;
    bool read_only = true;
    bool has_remote_path() const { return mount_path_index.has_value(); }
    friend bool operator==(const OpenTarget&, const OpenTarget&) = default;
};

// A name that does not exist gives STATUS_OBJECT_NAME_NOT_FOUND; other
// refusals their I/O kind's status (invalid input: STATUS_INVALID_PARAMETER).
DriveResult<OpenTarget> resolve_open_target(const MountFileSystem& context, std::string_view file_name);

// STATUS_ACCESS_DENIED under a read-only mount path, STATUS_MEDIA_WRITE_PROTECTED
// on a read-only volume or mount path (or the drive root), STATUS_ACCESS_DENIED
// for a mount folder itself; else allowed.
DriveResult<void> check_write_access(const MountFileSystem& context, const OpenTarget& target);

// The file information of an entry (fill_file_info of file_info.hpp, with
// the arguments in this order).
platform::volume::FileInfo file_info_of(const EntryMetadata& metadata, std::string_view remote_path);

platform::volume::Outcome<platform::volume::Opened> open(MountFileSystem& context,
                                                         const platform::volume::OpenRequest& request);

// The file context of a newly opened or created entry: its shared state,
// registered (weakly) in the context's open-file table so renames and remote
// changes reach it. STATUS_UNEXPECTED_NETWORK_ERROR when the table's lock is
// poisoned. `opened_at` is the opening's OpenFileRegistry::begin_opening(),
// taken before it asked the host for the entry.
platform::volume::Outcome<std::shared_ptr<MountFileContext>> register_open_file(
    MountFileSystem& context, OpenFileState state, std::uint64_t opened_at = OpenFileRegistry::kOpenedLast);

}  // namespace voduzo::filesystem::operations
