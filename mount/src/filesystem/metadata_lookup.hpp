#pragma once
// The metadata of a remote path as the drive's operations ask for it.
//
// lookup_entry answers from the metadata cache while a cached answer may be
// trusted and asks the host otherwise; revalidate_metadata checks a cached
// answer against the host when the mount holds content of the path, and lets
// concurrent callers that miss share one host lookup (a lookup flight).
// fresh_metadata is the host lookup itself on the main pair. Changes and
// removals that a revalidation finds are queued as change notifications.
//
// The blocking calls run on volume dispatcher threads, never on the
// context's runtime; the host work runs on the runtime while they wait.

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/status.hpp"

#include "platform/src/volume/records.hpp"

#include "base/async/core.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace voduzo::filesystem {

template <class T>
using DriveResult = std::expected<T, errors::NtStatus>;

inline constexpr std::uint32_t kNotifyFileName = platform::volume::kNotifyChangeFileName;
inline constexpr std::uint32_t kNotifyDirName = platform::volume::kNotifyChangeDirName;
inline constexpr std::uint32_t kNotifyContentChange = platform::volume::kNotifyChangeAttributes |
                                                      platform::volume::kNotifyChangeSize |
                                                      platform::volume::kNotifyChangeLastWrite;
inline constexpr std::uint32_t kActionRemoved = platform::volume::kFileActionRemoved;
inline constexpr std::uint32_t kActionModified = platform::volume::kFileActionModified;

// The drive root's record: a directory without identity, size or time.
EntryMetadata root_metadata();

// The remote path the drive root stands for: the first mount path's remote
// path when it is mounted at "/", else the empty path.
bool is_drive_root(const MountFileSystem& context, std::string_view path);

// One lookup on the host under the main pair (waited for, command lock
// first). With `reuse_completed_lookup`, an answer another lookup stored
// while this one waited for the locks is taken instead. Not-found answers are
// remembered as missing entries; host failures are shown to the loss report.
base::async::Awaitable<DriveResult<EntryMetadata>> fresh_metadata(MountFileSystem& context, std::string path,
                                                                  bool reuse_completed_lookup);

// The current metadata of `path`: the root at once, a trusted cached answer,
// or a revalidation under one lookup flight per path. Blocks the caller.
DriveResult<EntryMetadata> revalidate_metadata(MountFileSystem& context, std::string_view path);

// What Open and the other operations ask: the root is always revalidated; a
// fresh cached answer is used as it is (a missing one fails with its
// not-found status); a miss revalidates. Blocks the caller.
DriveResult<EntryMetadata> lookup_entry(MountFileSystem& context, std::string_view path);

// Drops everything the caches hold for one remote path: buffered texts, the
// ordinary content (waking its waiters) and the metadata (the parent's
// listing becomes stale).
DriveResult<void> forget_path(cache::ContentCache& caches, std::string_view path);

// The record the drive keeps for a host entry: size and time from the entry,
// directory by its kind, buffered for a source member (whose change stamp is
// the identity).
EntryMetadata metadata_of(const rudiv::enrichment::ListingItem& item);

// Queues one notification per drive path that shows `remote_path`.
void queue_change_notifications(MountFileSystem& context, std::string_view remote_path, std::uint32_t filter,
                                std::uint32_t action);

}  // namespace voduzo::filesystem
