/*
 * Collects a handle's writes in a whole-text buffer and sends that text to the host in one piece.
 * prepare_buffered_write checks the host's version, write_into_buffer changes the buffer, and
 * flush_buffered_write sends it under the mutation gate, after which record_write_back brings the
 * handle, the writer's baseline and the caches to the new version. The handle's state ties the
 * steps together: dirty asks for a flush, validated_for_write spares further writes the version
 * check, and written_ranges tell whether a tracked rewrite has covered the file.
 */
#include "mount/src/filesystem/source/write/buffered.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"

#include "base/log/log.hpp"

#include <algorithm>

namespace voduzo::filesystem::source::write {

namespace {

constexpr std::uint32_t kModifiedFilter = 0x1C;  // attributes, size, last write
constexpr std::uint32_t kModifiedAction = 3;     // FILE_ACTION_MODIFIED

// A state the handle's own bookkeeping should never reach.
NtStatus broken_invariant(std::string_view what, std::string_view path) {
    QV_ERROR(kSourceWriteLogTarget, "buffered write invariant broken", {"invariant", what}, {"path", path});
    return errors::STATUS_NONCONTINUABLE_EXCEPTION;
}

}  // namespace

// Keeps the ranges sorted and disjoint, which rewrite_complete relies on. Touching ranges merge
// too: adding 10 to 20 to {0-10, 20-30} leaves the single range 0-30.
void add_written_range(std::vector<WrittenRange>& ranges, std::uint64_t start, std::uint64_t end) {
    if (end <= start) return;
    ranges.push_back({start, end});
    std::sort(ranges.begin(), ranges.end(),
              [](const WrittenRange& a, const WrittenRange& b) { return a.start < b.start; });
    std::vector<WrittenRange> merged;
    for (const auto& range : ranges) {
        // Sorting by start means only the last merged range can meet the next one. The maximum
        // matters when a range lies inside it: 10-20 after 0-100 must not shorten the end to 20.
        if (!merged.empty() && range.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else merged.push_back(range);
    }
    ranges = std::move(merged);
}

bool rewrite_complete(const OpenFileState& state) {
    if (!state.range_tracking || state.metadata.size == 0) return true;
    // Looking at the first range is enough because touching ranges are already merged. For a size
    // of 80, {0-40, 50-80} fails since the first range ends at 40, before the gap.
    return !state.written_ranges.empty() && state.written_ranges.front().start == 0 &&
           state.written_ranges.front().end >= state.metadata.size;
}

Status<BufferedWrite> write_into_buffer(OpenFileState& state, std::uint64_t start, std::span<const std::uint8_t> data,
                                        std::uint64_t max_size, std::chrono::system_clock::time_point now) {
    const std::uint64_t end = start + data.size();
    // The sum is unsigned and wraps on overflow, so an end below the start reveals a write past
    // the 64-bit range, which the size limit alone could miss.
    if (end < start || end > max_size) return std::unexpected(errors::STATUS_DISK_FULL);
    std::vector<std::uint8_t> text;
    // Works on a copy, because the shared bytes may also be held by the cache or by a flush. The
    // new buffer set below also lets flush_buffered_write tell changed content from a retry.
    if (state.buffered_content) text = *state.buffered_content;
    // A gap before the write is filled with blanks: 2 bytes written at 5 into a 3-byte text put
    // blanks at 3 and 4 and give a length of 7.
    if (text.size() < end) text.resize(end, static_cast<std::uint8_t>(' '));
    std::copy(data.begin(), data.end(), text.begin() + static_cast<std::ptrdiff_t>(start));
    state.buffered_content = cache::share_bytes(std::move(text));
    if (!data.empty()) {
        state.dirty = true;
        if (state.range_tracking) add_written_range(state.written_ranges, start, end);
    }
    state.metadata.size = std::max(state.metadata.size, end);
    if (!state.metadata.buffered) set_modified_time(state.metadata, now);
    // While ranges are tracked the text may still have gaps, so no immediate write-back is asked
    // for; rewrite_complete decides at flush time.
    return BufferedWrite{.write_back_now = !data.empty() && state.metadata.buffered && !state.range_tracking};
}

WrittenVersion written_version(SourceMemberWrite written) {
    return {stamp_of_version(written.version), std::move(written.read_back)};
}

// Marks the handle as equal to the version just written. If the host's text came back normalized,
// it replaces the buffer and its length counts instead of written_length; the return value tells
// the caller which case applied.
bool set_content_stamp(OpenFileState& state, std::uint64_t written_length, WrittenVersion version) {
    state.validated_for_write = false;
    state.dirty = false;
    state.range_tracking = false;
    state.written_ranges.clear();
    const bool replaced = version.normalized.has_value();
    if (replaced) {
        state.buffered_content = cache::share_bytes({version.normalized->begin(), version.normalized->end()});
        state.metadata.size = state.buffered_content->size();
    } else {
        state.metadata.size = written_length;
    }
    state.metadata.modified_seconds = version.stamp.modified_seconds;
    state.metadata.modified_nanoseconds = version.stamp.modified_nanoseconds;
    state.metadata.change_token = version.stamp.change_token;
    // Moved last, since the metadata lines above still read the stamp.
    state.content_stamp = std::move(version.stamp);
    return replaced;
}

// A baseline recorded for the writing process and path takes precedence; without a lookup, a
// process id or a recorded baseline, the handle's own stamp is used. A failed lookup is an error,
// not a missing baseline.
Status<std::optional<ContentStamp>> expected_version(SourceBaselines& baselines, const OpenFileState& state) {
    if (baselines.lookup && state.process_id != 0) {
        auto baseline = baselines.lookup(state.process_id, state.remote_path);
        if (!baseline) return std::unexpected(baseline.error());
        if (*baseline) return *baseline;
    }
    return state.content_stamp;
}

Status<void> check_version(SourceBaselines& baselines, std::uint32_t process_id, std::string_view path,
                           const std::optional<ContentStamp>& expected,
                           const rudiv::filesystem::RemoteVersion& current) {
    if (content_version_matches(expected, current)) return {};
    // A version the drive's own write-backs made from the expected one is no
    // other job's change.
    if (expected && current.exists && !current.directory && baselines.changed_only_by_own_writes) {
        auto own = baselines.changed_only_by_own_writes(path, *expected, stamp_of_version(current));
        if (!own) return std::unexpected(own.error());
        if (*own) return {};
    }
    reject_stale_write(path, expected, current);
    if (baselines.mark_stale && process_id != 0)
        if (auto marked = baselines.mark_stale(process_id, path); !marked)
            return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    return std::unexpected(errors::STATUS_SHARING_VIOLATION);
}

// Remembers which process passed the check, so that record_write_back advances that process's
// baseline. Process id 0 stands for no baseline writer.
void accept_writer(OpenFileState& state) {
    state.baseline_writer = state.process_id != 0;
    state.baseline_writer_process_id = state.process_id;
    state.validated_for_write = true;
}

Status<void> record_write_back(HostContexts& host, OpenFileState& state, std::uint64_t written_length,
                               SourceMemberWrite written) {
    // Comes first because the steps below use the new stamp. It also clears dirty, so an error
    // from one of them does not make the next flush send the text again.
    const bool replaced = set_content_stamp(state, written_length, written_version(std::move(written)));
    const std::string& path = state.remote_path;
    if (state.content_stamp && state.baseline_writer && host.baselines().advance) {
        if (!host.baselines().advance(state.baseline_writer_process_id, path, *state.content_stamp))
            return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    }
    auto& caches = *host.context().caches();
    // Normalized text differs from what was sent and is stored whole; otherwise recording the new
    // version is enough.
    if (replaced) {
        if (!state.buffered_content)
            return std::unexpected(broken_invariant("normalized source content is buffered", path));
        if (!cache::store_source_content(caches, path, state.metadata, state.buffered_content))
            return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    } else if (state.content_stamp) {
        if (!cache::record_source_version(caches, path, *state.content_stamp))
            return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    }
    queue_change_notifications(host.context(), path, kModifiedFilter, kModifiedAction);
    return {};
}

Status<void> prepare_buffered_write(HostContexts& host, OpenFileState& state) {
    auto& context = host.context();
    if (auto allowed = check_modify(context, state); !allowed) return allowed;
    // Only the first write after opening or after a flush attempt pays for the host lookup.
    // Directories and handles without buffered text have nothing to compare here.
    if (state.validated_for_write || state.metadata.directory || !state.buffered_content) return {};
    auto expected = expected_version(host.baselines(), state);
    if (!expected) return std::unexpected(expected.error());
    auto current = context.runtime().block_on(remote_entry(host.source_writes(), state.remote_path));
    if (!current) return std::unexpected(current.error());
    if (auto checked = check_version(host.baselines(), state.process_id, state.remote_path, *expected, *current);
        !checked)
        return checked;
    accept_writer(state);
    return {};
}

Status<void> flush_buffered_write(HostContexts& host, OpenFileState& state) {
    if (!state.dirty || state.metadata.directory || state.delete_on_close) return {};
    auto& context = host.context();
    if (auto allowed = check_modify(context, state); !allowed) return allowed;
    // Held until the function returns, so the host write and the cache update in record_write_back
    // fall under the same gate.
    auto gate = context.runtime().block_on(content_session::acquire_mutation_gate(context.consistency_gate()));
    if (!rewrite_complete(state)) {
        // The handle stays dirty, so later writes can close the gaps and a new flush can succeed,
        // but the next write checks the host's version again.
        state.validated_for_write = false;
        return std::unexpected(errors::STATUS_INVALID_PARAMETER);
    }
    if (!state.buffered_content)
        return std::unexpected(broken_invariant("buffered remote content is available", state.remote_path));
    const cache::SharedBytes content = state.buffered_content;
    // False when this same buffer has already failed once, so a repeated flush does not tell of
    // the refusal again. Any later write installs a new buffer, and a success clears the mark.
    const bool tell = state.refusal_told_for != content;
    auto written = context.runtime().block_on(write_member_content(host.source_writes(), state.remote_path,
                                                                   *content, state.content_stamp, std::nullopt, tell));
    if (!written) {
        state.validated_for_write = false;
        state.refusal_told_for = content;
        return std::unexpected(written.error());
    }
    state.refusal_told_for.reset();
    return record_write_back(host, state, content->size(), std::move(*written));
}

}  // namespace voduzo::filesystem::source::write
