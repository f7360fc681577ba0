#pragma once
// The entry metadata a process is shown. A process that holds an editor view
// of a source member that changed on the host since the process read it is
// shown a different size (the true size plus a marker), so that its editor
// notices the change and starts its conflict handling; every other query sees
// the metadata unchanged. The marker stays the same while the member stays
// at one version and changes with each newer one (see source_baselines.hpp);
// the open entry's own metadata is never changed.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/source_baselines.hpp"

#include <cstdint>
#include <string_view>

namespace voduzo::filesystem {

// Process id 0 and entries that are not buffered views pass unchanged;
// STATUS_UNEXPECTED_NETWORK_ERROR when the baseline table is unusable.
DriveResult<EntryMetadata> refresh_entry_metadata(SourceBaselineTable& baselines, std::uint32_t process_id,
                                                  std::string_view remote_path, const EntryMetadata& metadata);

// The same against the mount's own baseline table.
inline DriveResult<EntryMetadata> refresh_entry_metadata(MountFileSystem& context, std::uint32_t process_id,
                                                         std::string_view remote_path, const EntryMetadata& metadata) {
    return refresh_entry_metadata(context.source_baselines(), process_id, remote_path, metadata);
}

}  // namespace voduzo::filesystem
