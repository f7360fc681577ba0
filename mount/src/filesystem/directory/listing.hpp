#pragma once
// The directory listing service: the listing of one directory of the drive,
// as ReadDirectory and the operations that need a folder's entries ask for it.
//
// In this order it decides: the synthetic root of a layout of mount folders
// (answered from the layout, no host); a listing of the same path younger than
// the fresh window, min(time-to-live, 1 s), handed out again; a listing of the
// same path under way elsewhere, which this one waits for and then reuses;
// otherwise a host listing over a directory connection (plain IFS paths), a
// QSYS directory worker (QSYS paths) or the main command/file pair. A host
// listing is compared with the previous listing of the path; the directory
// diff then forgets what the mount held of changed children, publishes the
// entries' properties, stores the listing and queues change notifications.
//
// Everything that waits (the per-path lock, the consistency gate, a permit,
// the main pair, the host) suspends; only the short locks of the maps block.
// Dropping a listing's task releases whatever it holds.

#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/directory/changes.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/notifications/pending.hpp"

#include "base/async/core.hpp"
#include "base/async/mutex.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::directory {

inline constexpr std::string_view kLogTarget = "voduzo::filesystem::directory";
// The longest a stored listing is handed out again without asking the host.
inline constexpr base::async::Duration kFreshWindow = std::chrono::seconds(1);

template <class T>
using Listed = std::expected<T, errors::NtStatus>;
using Entries = std::vector<cache::ListingEntry>;

// Whether `path` is the drive root that holds the mount folders: the empty
// path, unless the first mount path is mounted at "/".
bool is_layout_root(const MountFileSystem& context, std::string_view path);
// One directory entry per mount path, named by its folder.
Entries layout_root_listing(const MountFileSystem& context);
// An absolute IFS path other than "/" none of whose components is QSYS or
// QSYS.LIB (in any letter case).
bool is_plain_ifs_path(std::string_view path);
// The remote paths of a listing's entries.
std::vector<std::string> child_paths(std::string_view directory, const Entries& entries);

// The stored listing of `path` while younger than the fresh window.
Listed<std::optional<cache::DirectoryListing>> listing_if_fresh(cache::MetadataCache& metadata, std::string_view path);
// A fresh listing's entries, with the sizes of buffered members replaced by
// the size of the text the mount holds for the same version.
Listed<std::optional<Entries>> fresh_listing(MountFileSystem& context, std::string_view path);
// The path's listing lock (one per path while any listing of it holds it);
// entries whose lock nobody holds any more are purged first.
Listed<std::shared_ptr<base::async::Mutex>> listing_lock(cache::ContentCache& caches, std::string_view path);

// The last step of every host listing: forgets what the mount holds of each
// changed child (and below), publishes the entries' properties, builds the
// entries (buffered members with the size of their held text), confirms the
// children's property records, stores the listing (unless the metadata cache
// dropped something since `asked`, when the host was asked) and queues the
// notifications. Answers the entries in the order of `details`.
Listed<Entries> apply_directory_diff(MountFileSystem& context, std::string_view directory, Details details,
                                     const std::vector<std::string>& changed,
                                     std::vector<notifications::PendingNotification> notifications,
                                     cache::AskedAt asked);

// The listing of one directory (remote path; empty for the drive root).
base::async::Awaitable<Listed<Entries>> read_directory(MountFileSystem& context, std::string path);

// The entry through which every listing of the drive starts; `context` must
// outlive the listing.
base::async::Awaitable<Listed<Entries>> list_directory_async(MountFileSystem& context, std::string path);

}  // namespace voduzo::filesystem::directory
