#include "mount/src/filesystem/entry_refresh.hpp"

#include "mount/src/filesystem/cache/content_stamp.hpp"

#include "base/log/log.hpp"

#include <limits>

namespace voduzo::filesystem {

DriveResult<EntryMetadata> refresh_entry_metadata(SourceBaselineTable& baselines, std::uint32_t process_id,
                                                  std::string_view remote_path, const EntryMetadata& metadata) {
    if (process_id == 0 || !metadata.buffered) return metadata;
    auto marker = stale_source_marker(baselines, process_id, remote_path, cache::stamp_of(metadata));
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return metadata;
    EntryMetadata reported = metadata;
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    reported.size = metadata.size > kLargest - **marker ? kLargest : metadata.size + **marker;
    QV_DEBUG(kLogTarget, "reporting stale source metadata to trigger editor conflict handling",
             {"process_id", process_id}, {"path", remote_path}, {"actual_size", metadata.size},
             {"reported_size", reported.size}, {"marker", **marker});
    return reported;
}

}  // namespace voduzo::filesystem
