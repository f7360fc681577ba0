#pragma once
// The source-change monitor: every interval, asks the host for the current
// version of each source member whose content the mount holds, and for each
// member changed or removed behind the mount drops what the caches hold of
// it, brings the open entries' stamps up to date and queues change
// notifications for every drive path that shows it. A pass sends nothing
// when no member is held, and skips while the main pair is busy (it never
// waits for it). The poll itself is bounded like every main-pair request.

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/cache/content_stamp.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"

#include "base/async/core.hpp"
#include "base/async/oneshot.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace voduzo::filesystem::monitor {

inline constexpr std::string_view kLogTarget = "voduzo::filesystem::monitor";
inline constexpr auto kSourceChangeInterval = std::chrono::seconds(1);

struct HeldSourceMember {
    std::string path;
    cache::ContentStamp stamp;
    friend bool operator==(const HeldSourceMember&, const HeldSourceMember&) = default;
};

// The buffered texts the caches hold, then the member sizes they know, each
// with the version it belongs to. A snapshot: the lock is released on return.
std::expected<std::vector<HeldSourceMember>, errors::NtStatus> cached_source_members(cache::ContentCache& caches);

// Gives every live open source entry of `path` (compared without regard to
// ASCII case or slash direction) the current version's stamp.
std::expected<void, errors::NtStatus> refresh_open_source_metadata(OpenFileRegistry& registry, std::string_view path,
                                                                   const rudiv::filesystem::RemoteVersion& current);

// The monitor's loop; ends when `stop` fires or its sender is dropped.
base::async::Awaitable<void> poll_source_changes(MountFileSystem& context, base::async::Duration interval,
                                                 base::async::OneshotReceiver<bool> stop);

// Stops a running monitor and starts a new one on the context's runtime.
void start_source_change_monitor(MountFileSystem& context, base::async::Duration interval = kSourceChangeInterval);

}  // namespace voduzo::filesystem::monitor
