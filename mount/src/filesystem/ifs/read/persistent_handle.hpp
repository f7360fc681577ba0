#pragma once
// Persistent read handles: with the persistent-handles option, an open entry
// that is an ordinary IFS file opened for reading data only gets one host
// file handle, opened by Open and kept until the open entry is closed or
// changed, so that its reads need no open and close on the host each time.
// The handle lives on the dedicated content session when the mount has one,
// else on the main file session.
//
// Both calls come from dispatcher threads (never from the runtime's own) and
// block on the runtime for their host work. Requests on the main file session
// are bounded like every main-pair request: one that runs past the bound
// counts as a lost connection.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "base/async/core.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace voduzo::filesystem::ifs::read {

inline constexpr std::string_view kHandleLogTarget = "voduzo::filesystem::ifs::read";

// The access rights that decide: only FILE_READ_DATA among them.
inline constexpr std::uint32_t kDataOrAttributeRights = 0x117;
inline constexpr std::uint32_t kReadDataOnly = 0x1;

// Whether an open with this access gets a handle: reading data only, the
// option on, an ordinary file (no directory, no buffered view).
bool wants_persistent_handle(const MountFileSystem& context, const EntryMetadata& metadata,
                             std::uint32_t granted_access);

// The host handle for the open entry, or none when it does not want one.
// Holds the read side of the consistency gate while it opens. A failure fails
// the Open that asked.
DriveResult<std::optional<PersistentHandle>> open_persistent_handle(MountFileSystem& context,
                                                                    const std::string& remote_path,
                                                                    const EntryMetadata& metadata,
                                                                    std::uint32_t granted_access);

// Takes the handle out of the state (it has none afterwards, whatever the
// outcome) and closes it on the host. Called with the state's lock held.
// Nothing to close succeeds without host traffic.
DriveResult<void> close_persistent_handle(MountFileSystem& context, OpenFileState& state);

// The host work of a close, for callers already on the runtime.
base::async::Awaitable<DriveResult<void>> close_host_handle(MountFileSystem& context, std::string remote_path,
                                                            PersistentHandle handle);

}  // namespace voduzo::filesystem::ifs::read
