/*
 * Remembers which version of a member each process works from, and decides from that whether a
 * later version is news to it. Reads set a baseline, write-backs advance it, and a refused write
 * or a stale report leaves a mark that lets the next read replace it. A separate history per path,
 * shared by all processes, links the versions made by the drive's own writes, so that they can be
 * told from other jobs' changes. All of this state sits behind one lock, and baselines and marks
 * are found only through keys built by path_key.
 */
#include "mount/src/filesystem/source_baselines.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <limits>

namespace voduzo::filesystem {

namespace operations {

// "src\a.mbr" and "SRC/A.mbr" both become "SRC/A.MBR". The explicit a-z range keeps the result
// independent of the locale and leaves the bytes of multibyte characters alone.
std::string path_key(std::string_view path) {
    std::string key(path);
    for (char& c : key) {
        if (c == '\\') c = '/';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

}  // namespace operations

namespace {

constexpr std::string_view kBaselineLogTarget = "voduzo::filesystem";

BaselineKey baseline_key(std::uint32_t process_id, std::string_view path) {
    return {process_id, operations::path_key(path)};
}

void log_baseline(std::string_view message, std::uint32_t process_id, std::string_view path,
                  const cache::ContentStamp& stamp) {
    QV_DEBUG(kBaselineLogTarget, message, {"process_id", process_id}, {"path", path},
             {"modified_unix_seconds", stamp.modified_seconds}, {"modified_nanoseconds", stamp.modified_nanoseconds});
}

// The bound: a key new to a table that holds kMaxSourceBaselines keys
// empties every table but the marker counter, for reads, write-backs and
// refused writes alike.
void make_room(SourceBaselineTables& tables, const BaselineKey& key) {
    // A key already in a full table needs no room, so updating one of 4096 known keys drops
    // nothing, while a new key empties the tables.
    const bool full = (tables.baselines.size() >= kMaxSourceBaselines && !tables.baselines.contains(key)) ||
                      (tables.refresh_marks.size() >= kMaxSourceBaselines && !tables.refresh_marks.contains(key));
    if (!full) return;
    // own_writes stays, as it has its own bound in record_own_write. The counter stays too, so a
    // report made after the clearing doesn't start again at a marker already handed out.
    tables.baselines.clear();
    tables.refresh_marks.clear();
    tables.reported.clear();
}

}  // namespace

// An empty optional is no error: it stands for an unknown process as well as for a key without a
// baseline.
std::expected<std::optional<cache::ContentStamp>, errors::NtStatus> source_baseline_for_process(
    SourceBaselineTable& table, std::uint32_t process_id, std::string_view path) {
    if (process_id == 0) return std::nullopt;
    auto locked = table.lock();
    if (!locked) return std::unexpected(locked.error());
    auto it = (*locked)->baselines.find(baseline_key(process_id, path));
    if (it == (*locked)->baselines.end()) return std::nullopt;
    return it->second;
}

// With a baseline of v1, an unmarked read of v2 leaves v1 in place; after a mark, the same read
// stores v2. Keeping v1 means that a mere second read doesn't make a write based on the first one
// look current.
BaselineStatus retain_source_read_baseline(SourceBaselineTable& table, std::uint32_t process_id, std::string_view path,
                                           const cache::ContentStamp& stamp) {
    if (process_id == 0) return {};
    cache::ContentStamp held;
    {
        auto locked = table.lock();
        if (!locked) return std::unexpected(locked.error());
        SourceBaselineTables& tables = **locked;
        auto key = baseline_key(process_id, path);
        const bool marked = tables.refresh_marks.erase(key) != 0;
        // Has to come before the find, since clearing the map would invalidate the iterator. The
        // mark was taken out beforehand, so its answer survives the clearing.
        make_room(tables, key);
        auto it = tables.baselines.find(key);
        if (it == tables.baselines.end()) it = tables.baselines.emplace(std::move(key), stamp).first;
        else if (marked) it->second = stamp;
        // Copied so that the logging runs after the lock is released; it shows the baseline kept,
        // which may be older than the version just read.
        held = it->second;
    }
    log_baseline("retained process source-read baseline", process_id, path, held);
    return {};
}

// Unlike a read, this replaces the baseline without needing a mark: the process knows the text it
// has just written.
BaselineStatus advance_source_baseline(SourceBaselineTable& table, std::uint32_t process_id, std::string_view path,
                                       const cache::ContentStamp& stamp) {
    if (process_id == 0) return {};
    {
        auto locked = table.lock();
        if (!locked) return std::unexpected(locked.error());
        auto key = baseline_key(process_id, path);
        (*locked)->refresh_marks.erase(key);
        (*locked)->reported.erase(key);
        make_room(**locked, key);
        (*locked)->baselines.insert_or_assign(std::move(key), stamp);
    }
    log_baseline("advanced process source-read baseline after write", process_id, path, stamp);
    return {};
}

// Only the mark is added. A baseline that is still held keeps its old version until a read
// replaces it, so repeating the write without reading doesn't make it current.
BaselineStatus mark_source_baseline_stale(SourceBaselineTable& table, std::uint32_t process_id, std::string_view path) {
    if (process_id == 0) return {};
    auto locked = table.lock();
    if (!locked) return std::unexpected(locked.error());
    auto key = baseline_key(process_id, path);
    make_room(**locked, key);
    (*locked)->refresh_marks.insert(std::move(key));
    return {};
}

BaselineStatus clear_source_baseline_marks(SourceBaselineTable& table, std::string_view path) {
    const std::string prefix = operations::path_key(path);
    auto locked = table.lock();
    if (!locked) return std::unexpected(locked.error());
    // Keys sort by process id first, so the entries of one path are scattered and the whole set is
    // scanned.
    std::erase_if((*locked)->refresh_marks, [&prefix](const BaselineKey& key) {
        const std::string& k = key.second;
        // For "LIB/SRC" this takes "LIB/SRC" and "LIB/SRC/A" but not "LIB/SRC2". The index is in
        // range because a key that starts with the prefix and differs in size is longer.
        return k.starts_with(prefix) && (k.size() == prefix.size() || k[prefix.size()] == '/');
    });
    return {};
}

BaselineStatus record_own_write(SourceBaselineTable& table, std::string_view path, const cache::ContentStamp& before,
                                const cache::ContentStamp& after) {
    // A step from a version to itself would hold up the backward walk in
    // changed_only_by_own_writes, which would find it again and again.
    if (before == after) return {};
    auto locked = table.lock();
    if (!locked) return std::unexpected(locked.error());
    auto& own = (*locked)->own_writes;
    auto key = operations::path_key(path);
    if (!own.contains(key) && own.size() >= kMaxSourceBaselines) own.clear();  // the bound, as for baselines
    auto& writes = own[std::move(key)];
    // Drops the oldest step. A baseline from before the 16 steps kept can then no longer be
    // reached, and the change counts as not known to be the drive's own.
    if (writes.size() >= kMaxOwnWritesPerPath) writes.erase(writes.begin());
    writes.push_back({before, after});
    return {};
}

std::expected<bool, errors::NtStatus> changed_only_by_own_writes(SourceBaselineTable& table, std::string_view path,
                                                                 const cache::ContentStamp& baseline,
                                                                 const cache::ContentStamp& current) {
    auto locked = table.lock();
    if (!locked) return std::unexpected(locked.error());
    const auto& own = (*locked)->own_writes;
    auto found = own.find(operations::path_key(path));
    if (found == own.end()) return false;
    const auto& writes = found->second;
    // From the current version back, each step one of the drive's own writes.
    cache::ContentStamp at = current;
    // Limited to the number of recorded steps, so versions that form a circle can't keep the walk
    // going forever.
    for (std::size_t steps = 0; steps < writes.size(); ++steps) {
        if (at == baseline) return true;
        // Searched from the newest entry, so that if a version was reached twice, its latest step
        // is followed.
        auto step = std::find_if(writes.rbegin(), writes.rend(), [&at](const OwnWrite& w) { return w.after == at; });
        if (step == writes.rend()) return false;
        at = step->before;
    }
    // The loop compares before it steps, so the last step is checked here. With writes A to B and
    // B to C, baseline A and current C, the walk goes to B, then A, and the loop ends before
    // comparing A.
    return at == baseline;
}

std::expected<std::optional<std::uint64_t>, errors::NtStatus> stale_source_marker(SourceBaselineTable& table,
                                                                                  std::uint32_t process_id,
                                                                                  std::string_view path,
                                                                                  const cache::ContentStamp& current) {
    if (process_id == 0) return std::nullopt;
    auto locked = table.lock();
    if (!locked) return std::unexpected(locked.error());
    SourceBaselineTables& tables = **locked;
    auto key = baseline_key(process_id, path);
    const bool marked = tables.refresh_marks.contains(key);
    auto baseline = tables.baselines.find(key);
    // A process without a baseline has nothing to differ from; only a mark can make its key stale.
    const bool differs = baseline != tables.baselines.end() && !(baseline->second == current);
    if (!marked && !differs) return std::nullopt;
    // Ties the report to the next read: retain_source_read_baseline finds this mark and takes the
    // new version.
    tables.refresh_marks.insert(key);
    // The same version gives the same marker, so repeated queries report a steady size instead of
    // a new change each time.
    if (auto reported = tables.reported.find(key);
        reported != tables.reported.end() && reported->second.stamp == current)
        return reported->second.marker;
    // One counter serves all keys. After the largest value it goes on at 1, because 0 added to a
    // size would not show.
    tables.marker_counter =
        tables.marker_counter == std::numeric_limits<std::uint64_t>::max() ? 1 : tables.marker_counter + 1;
    tables.reported.insert_or_assign(std::move(key), ReportedMetadata{tables.marker_counter, current});
    return tables.marker_counter;
}

}  // namespace voduzo::filesystem
