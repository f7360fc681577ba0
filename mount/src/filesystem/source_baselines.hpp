#pragma once
// Per Windows process and per source member, the version of the member that
// the process last read or wrote: its source-read baseline. A buffered write
// is refused when the member's current version differs from the writer's
// baseline, and the file information reported to a process whose baseline is
// outdated carries a raised size, so that its editor notices the change.
//
// Keys are (process id, path key); process id 0 means unknown and never gets
// or finds anything. The table keeps the baselines, the refresh marks (the
// next read of a marked key replaces its baseline instead of keeping it) and
// the stale metadata reported per key, with the marker counter of those
// reports, all under one short blocking lock that is never held across host
// work. It never holds more than kMaxSourceBaselines baselines: a read that
// would add one more empties it first.

#include "mount/src/filesystem/cache/content_stamp.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/poison_lock.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voduzo::filesystem {

namespace operations {

// The key of a path in the baseline table: backslashes become slashes, ASCII
// a-z become A-Z, every other byte is kept.
std::string path_key(std::string_view path);

}  // namespace operations

inline constexpr std::size_t kMaxSourceBaselines = 4096;

// (process id, path key), ordered by process id, then by the key's bytes.
using BaselineKey = std::pair<std::uint32_t, std::string>;

// What the file information reported to a process for a stale member: the
// marker added to its size and the member version it was reported for.
struct ReportedMetadata {
    std::uint64_t marker = 0;
    cache::ContentStamp stamp;
};

// One write-back of the drive: the member's version it was checked against
// and the version it left.
struct OwnWrite {
    cache::ContentStamp before;
    cache::ContentStamp after;
};

// Write-backs kept per path: enough to see through the writes of a few
// processes that rewrite a member one after another.
inline constexpr std::size_t kMaxOwnWritesPerPath = 16;

struct SourceBaselineTables {
    std::map<BaselineKey, cache::ContentStamp> baselines;
    // The drive's own write-backs per path key, oldest first.
    std::map<std::string, std::vector<OwnWrite>> own_writes;
    std::set<BaselineKey> refresh_marks;
    std::map<BaselineKey, ReportedMetadata> reported;
    // The last marker handed out; 0 before the first.
    std::uint64_t marker_counter = 0;
};

// The mount's one table.
using SourceBaselineTable = PoisonLock<SourceBaselineTables>;

// Every operation takes the table's lock for its whole length and answers
// STATUS_UNEXPECTED_NETWORK_ERROR, changing nothing, when the lock is poisoned.
using BaselineStatus = std::expected<void, errors::NtStatus>;

// The process's baseline for the path, if any.
std::expected<std::optional<cache::ContentStamp>, errors::NtStatus> source_baseline_for_process(
    SourceBaselineTable& table, std::uint32_t process_id, std::string_view path);

// After a read of `stamp`: the first read's version stays the baseline unless
// the key was marked (the read clears the mark and replaces the baseline).
BaselineStatus retain_source_read_baseline(SourceBaselineTable& table, std::uint32_t process_id, std::string_view path,
                                           const cache::ContentStamp& stamp);

// After a write-back stored `stamp`: the baseline becomes it; the mark and the
// reported metadata go.
BaselineStatus advance_source_baseline(SourceBaselineTable& table, std::uint32_t process_id, std::string_view path,
                                       const cache::ContentStamp& stamp);

// After a write refused as stale: the next read replaces the baseline.
BaselineStatus mark_source_baseline_stale(SourceBaselineTable& table, std::uint32_t process_id, std::string_view path);

// Removes the marks, of every process, of the path and of everything below it.
BaselineStatus clear_source_baseline_marks(SourceBaselineTable& table, std::string_view path);

// After a write-back of the drive changed the member from `before` to `after`.
BaselineStatus record_own_write(SourceBaselineTable& table, std::string_view path, const cache::ContentStamp& before,
                                const cache::ContentStamp& after);

// Whether the member went from `baseline` to `current` through the drive's own
// write-backs only (no other job changed it in between): the version a
// process read is then not stale for its write. False when a step is not
// known.
std::expected<bool, errors::NtStatus> changed_only_by_own_writes(SourceBaselineTable& table, std::string_view path,
                                                                 const cache::ContentStamp& baseline,
                                                                 const cache::ContentStamp& current);

// The marker to add to the size reported to the process for a member now at
// `current`: none unless the key is marked or its baseline differs. A stale
// key is marked and keeps its marker while the member stays at the version it
// was reported for; each newer version gets the next marker (never 0).
std::expected<std::optional<std::uint64_t>, errors::NtStatus> stale_source_marker(SourceBaselineTable& table,
                                                                                  std::uint32_t process_id,
                                                                                  std::string_view path,
                                                                                  const cache::ContentStamp& current);

}  // namespace voduzo::filesystem
