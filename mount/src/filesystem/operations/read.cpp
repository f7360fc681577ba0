/*
 * Serves reads of open entries as coroutines: start_read hands each request to read, which picks
 * the source of the bytes round by round. A round copies from text held by the open entry under
 * its state lock, or snapshots the entry, drops that lock and fetches from the cache or the host.
 * read_source_member attaches a member's whole text to the entry for the next round to serve,
 * while read_ifs_file copies straight into the caller's buffer. The open state may change during a
 * fetch, so later steps compare paths and content stamps with the snapshot instead of relying on
 * earlier checks.
 */
#include "mount/src/filesystem/operations/read.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/host_reads.hpp"
#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/filesystem/operations/write.hpp"

#include "rudiv/src/filesystem/session_pair_read.hpp"
#include "rudiv/src/ifs/read.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace voduzo::filesystem::operations {

using boost::asio::awaitable;
using ReadCount = DriveResult<std::uint32_t>;

namespace {

constexpr std::string_view kIfsReadLogTarget = "voduzo::filesystem::ifs::read";
constexpr std::string_view kReadCacheLogTarget = "voduzo::filesystem::cache";
constexpr std::string_view kSourceReadTarget = "voduzo::filesystem::source::read";

// A source member whose version keeps changing while it is read is given up
// after this many whole-text reads instead of being read again and again.
constexpr int kMaxSourceReadRounds = 8;

// Durations here are differences of clock readings and feed log fields only. A negative one
// becomes 0, because the unsigned cast would turn -5 into a number close to 2^64. Fractions are
// cut off, so 1500 ns gives 1.
std::uint64_t read_elapsed_us(base::async::Duration d) {
    if (d < base::async::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Copies the part of `content` from `offset` that fits the buffer; 0 at or
// past the end.
std::uint32_t copy_from(const std::vector<std::uint8_t>& content, std::uint64_t offset,
                        std::span<std::uint8_t> buffer) {
    // Clamping start first keeps end - start from going below zero. With 10 bytes of content and a
    // buffer of 4, offset 8 gives start 8, end 10 and a count of 2; offset 15 gives start 10, end
    // 10 and a count of 0.
    const std::uint64_t start = std::min<std::uint64_t>(offset, content.size());
    const std::uint64_t end = std::min<std::uint64_t>(content.size(), cache::saturating_add(start, buffer.size()));
    const auto count = static_cast<std::size_t>(end - start);
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for a length of 0.
    if (count != 0) std::memcpy(buffer.data(), content.data() + start, count);
    return static_cast<std::uint32_t>(count);
}

// Serves the open entry's buffered content (the state lock is held): the
// baseline first, when the entry records one, then the copy.
ReadCount serve_buffered(MountFileSystem& context, OpenFileState& state,
                         const std::optional<cache::ContentStamp>& stamp, std::uint64_t offset,
                         std::span<std::uint8_t> buffer) {
    // A baseline that can't be retained fails the read before a byte is copied. Without a stamp
    // there is no version to record, so the copy goes ahead with no baseline.
    if (state.read_baseline && stamp) {
        auto retained =
            retain_source_read_baseline(context.source_baselines(), state.process_id, state.remote_path, *stamp);
        if (!retained) return std::unexpected(retained.error());
    }
    const std::uint32_t count = copy_from(*state.buffered_content, offset, buffer);
    QV_DEBUG(kReadLogTarget, "read IFS file", {"path", state.remote_path}, {"offset", offset}, {"bytes", count},
             {"cached", true}, {"asynchronous", true});
    return count;
}

// Call this with the state lock held. The result is a full copy, so it stays usable after the lock
// is dropped; its metadata then names the version under which fetched content is cached and, for a
// member, attached.
ReadSnapshot snapshot_of(const OpenFileState& state) {
    return ReadSnapshot{state.remote_path, state.metadata, state.persistent_handle};
}

// --- IFS files ---------------------------------------------------------------

std::uint32_t copy_shared(const ReadSnapshot& snapshot, const cache::SharedBytes& content, std::uint64_t offset,
                          std::span<std::uint8_t> buffer) {
    // No state lock is needed here: the content is reached through the shared pointer and the path
    // for the log comes from the snapshot, so a change to the open entry can't disturb the copy.
    const std::uint32_t count = copy_from(*content, offset, buffer);
    QV_DEBUG(kReadLogTarget, "read IFS file", {"path", snapshot.path}, {"offset", offset}, {"bytes", count},
             {"shared_cache", true}, {"asynchronous", true});
    return count;
}

// What a fill produced: the shared content, or nothing (read the range).
using FillResult = DriveResult<cache::SharedBytes>;

// The fill on the main connections; a failure falls back to the range read.
awaitable<FillResult> fill_on_main_connections(MountFileSystem& context, const ReadSnapshot& snapshot,
                                               std::unique_ptr<cache::SharedFillGuard> fill,
                                               base::async::TimePoint cache_started) {
    auto& clock = context.clock();
    const auto cache_wait = clock.now() - cache_started;
    const auto started = clock.now();
    const bool persistent = snapshot.handle.location != HandleLocation::None;
    base::Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
    base::async::Duration lock_wait{};
    base::async::TimePoint remote_started;
    // Without a persistent handle the file is read by path, which takes the main session pair;
    // with one, the file session alone is enough. Each branch keeps its hold until the reply is
    // in, and leaves it before the log line and the cache update below.
    if (!persistent) {
        MainPairWait waits;
        auto hold = co_await hold_main_pair(context, &waits);
        QV_DEBUG(kIfsReadLogTarget, "acquired metadata session pair",
                 {"command_lock_wait_us", read_elapsed_us(waits.command_wait)},
                 {"file_session_lock_wait_us", read_elapsed_us(waits.file_wait)}, {"session_id", std::uint32_t{0}},
                 {"path", snapshot.path});
        lock_wait = clock.now() - started;
        remote_started = clock.now();
        auto read = rudiv::filesystem::read_via_session_pair(hold.pair(), snapshot.path, context.max_file_size());
        auto whole = co_await bounded_main_pair_request(context, std::move(read));
        // The two branches fail with different error types. Boxing the pair read's error gives
        // both the type of `bytes`, so the code after them handles one kind of failure.
        if (whole) bytes = std::move(whole->content);
        else bytes = std::unexpected(base::box<zezuz::ZezuzError>(std::move(whole.error())));
    } else {
        auto files = co_await context.main_pair().files.lock.acquire();
        lock_wait = clock.now() - started;
        remote_started = clock.now();
        auto read =
            rudiv::ifs::read::read_at(context.main_pair().files.session, snapshot.path, 0, snapshot.handle.handle,
                                      static_cast<std::uint32_t>(snapshot.metadata.size));
        bytes = co_await bounded_file_session_request(context, std::move(read));
    }
    QV_DEBUG(kIfsReadLogTarget, "completed asynchronous ZEZUZ cache fill", {"path", snapshot.path},
             {"cache_wait_us", read_elapsed_us(cache_wait)}, {"lock_wait_us", read_elapsed_us(lock_wait)},
             {"remote_us", read_elapsed_us(clock.now() - remote_started)}, {"persistent", persistent});
    // The content is stored under the snapshot's metadata, that is, under the version the lookup
    // was made for, not under one looked up after the read.
    if (bytes) co_return fill->complete(snapshot.metadata, std::move(*bytes));
    // The fill is given up before the fallback starts, so the path isn't left marked as being
    // filled while this read goes on to its range. If giving it up fails, that error ends the read
    // and there is no fallback.
    if (auto abandoned = fill->abandon(); !abandoned) co_return std::unexpected(abandoned.error());
    note_connection_loss(context, *bytes.error());
    QV_DEBUG(kIfsReadLogTarget, "shared content cache fill failed; using range read", {"path", snapshot.path},
             {"error", bytes.error()->display()});
    // An empty pointer is a success that means "no shared content". read_ifs_file then fetches
    // only the requested range, so a failed fill costs a second request but doesn't fail the read
    // by itself.
    co_return cache::SharedBytes{};
}

// The fill through the IFS content session; its failures are the read's.
awaitable<FillResult> fill_on_content_session(MountFileSystem& context, const ReadSnapshot& snapshot,
                                              std::unique_ptr<cache::SharedFillGuard> fill) {
    // A handle opened on the main file session means nothing to the content session, so such a
    // read is refused before a request is built.
    if (snapshot.handle.location == HandleLocation::MainFile)
        co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    const bool by_handle = snapshot.handle.location == HandleLocation::ContentSession;
    content_session::CacheFillRequest request{.path = snapshot.path,
                                              .expected = {snapshot.metadata.size, snapshot.metadata.modified_seconds,
                                                           snapshot.metadata.modified_nanoseconds},
                                              .by_handle = by_handle,
                                              .handle = by_handle ? snapshot.handle.handle : 0,
                                              .size_limit = context.max_file_size()};
    // A handle of the content session is read there; a whole small file may
    // go to an idle session (read_session_for).
    auto session = by_handle ? context.content_session() : read_session_for(context, snapshot.metadata.size);
    auto run = content_session::run_request(std::move(session), content_session::ContentRequest{request});
    auto answer = co_await std::move(run);
    // Unlike the fill on the main connections, an error here goes back to the caller and no range
    // read follows. The guard is a parameter of this coroutine and is dropped with it.
    if (!answer) co_return std::unexpected(answer.error());
    if (auto* bytes = std::get_if<content_session::BytesAnswer>(&*answer))
        co_return fill->complete(snapshot.metadata, std::move(bytes->bytes));
    // The file no longer matches the size and times given in `expected`, so its bytes must not be
    // cached under the snapshot's version. The fill is abandoned and the empty result sends the
    // caller to the range read.
    if (std::holds_alternative<content_session::ChangedAnswer>(*answer)) {
        if (auto abandoned = fill->abandon(); !abandoned) co_return std::unexpected(abandoned.error());
        co_return cache::SharedBytes{};
    }
    co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
}

// The cache step: the shared content, or nothing (read the range).
awaitable<FillResult> cached_ifs_content(MountFileSystem& context, const ReadSnapshot& snapshot) {
    std::optional<base::async::ReadGuard> gate;
    // The gate is a local of this coroutine, so it stays held while another reader's fill is
    // awaited and through a fill of our own. It is released on return, before read_through_handle
    // takes the gate again for itself.
    if (context.content_session()) gate = co_await content_session::acquire_read_gate(context.consistency_gate());
    // Started after the gate is held, so the logged cache wait covers the lookup and any join but
    // not the time spent waiting for the gate.
    const auto started = context.clock().now();
    auto lookup = cache::fill_or_join(context.caches(), snapshot.path, snapshot.metadata);
    auto outcome = co_await std::move(lookup);
    if (!outcome) co_return std::unexpected(outcome.error());
    switch (outcome->kind) {
        case cache::FillOutcome::Kind::Hit:
            co_return std::move(outcome->content);
        case cache::FillOutcome::Kind::Ineligible:
            co_return cache::SharedBytes{};
        case cache::FillOutcome::Kind::FillOwner:
            break;
    }
    // Only the fill's owner gets this far, and it must end the fill it was given. The guard moves
    // into the chosen coroutine, whose return or destruction also disposes of it.
    if (!context.content_session()) {
        auto fill = fill_on_main_connections(context, snapshot, std::move(outcome->fill), started);
        co_return co_await std::move(fill);
    }
    auto fill = fill_on_content_session(context, snapshot, std::move(outcome->fill));
    co_return co_await std::move(fill);
}

// The range through the persistent handle.
awaitable<DriveResult<std::vector<std::uint8_t>>> read_through_handle(MountFileSystem& context,
                                                                      const ReadSnapshot& snapshot,
                                                                      std::uint64_t offset, std::uint32_t length) {
    auto gate = co_await content_session::acquire_read_gate(context.consistency_gate());
    // The handle is valid only in the session that opened it, so its location decides the road. If
    // the content session is gone, the read fails instead of trying the handle on the main file
    // session.
    if (snapshot.handle.location == HandleLocation::ContentSession) {
        if (!context.content_session()) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        auto submit = content_session::submit_request(
            context.content_session(), content_session::ContentRequest{content_session::HandleReadRequest{
                                           snapshot.path, snapshot.handle.handle, offset, length}});
        co_return co_await std::move(submit);
    }
    auto& clock = context.clock();
    const auto started = clock.now();
    auto files = co_await context.main_pair().files.lock.acquire();
    const auto lock_wait = clock.now() - started;
    const auto remote_started = clock.now();
    auto read = rudiv::ifs::read::read_at(context.main_pair().files.session, snapshot.path, offset,
                                          snapshot.handle.handle, length);
    auto bytes = co_await bounded_file_session_request(context, std::move(read));
    QV_DEBUG(kIfsReadLogTarget, "completed asynchronous ZEZUZ range read", {"path", snapshot.path}, {"offset", offset},
             {"length", length}, {"lock_wait_us", read_elapsed_us(lock_wait)},
             {"remote_us", read_elapsed_us(clock.now() - remote_started)}, {"persistent", true});
    // The session lock is given back before the failure is turned into a status, so other users of
    // the file session don't wait for that step.
    files.reset();
    if (!bytes) co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(bytes.error())));
    co_return std::move(*bytes);
}

// --- source members ---------------------------------------------------------

enum class SourceLookup { Reuse, FillOwner, Join, Uncached };

}  // namespace

// The helpers take the snapshot by reference. This coroutine owns it as a by-value parameter and
// awaits each helper before returning, so the reference stays valid across their suspensions.
awaitable<ReadCount> read_ifs_file(MountFileSystem& context, ReadSnapshot snapshot, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) {
    auto cached = cached_ifs_content(context, snapshot);
    auto content = co_await std::move(cached);
    if (!content) co_return std::unexpected(content.error());
    // The pointer is tested, not the length: shared content of zero bytes still counts as found
    // and gives a read of 0 bytes without asking the host.
    if (*content) co_return copy_shared(snapshot, *content, offset, buffer);

    const auto requested = static_cast<std::uint32_t>(buffer.size());
    const bool persistent = snapshot.handle.location != HandleLocation::None;
    DriveResult<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
    if (persistent) {
        // The length is trimmed to what the snapshot says is left. For a size of 1000 and a
        // request of 4096, offset 900 asks for 100 bytes; offset 1200 gives 0, so no request is
        // sent and `bytes` stays the empty success it began as.
        const auto length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(requested, cache::saturating_sub(snapshot.metadata.size, offset)));
        if (length != 0) {
            auto read = read_through_handle(context, snapshot, offset, length);
            bytes = co_await std::move(read);
        }
    } else {
        QV_DEBUG(kIfsReadLogTarget, "file_range_async", {"path", snapshot.path}, {"offset", offset},
                 {"length", requested}, {"adapter_request_id", context.next_request_id()});
        auto roads = range_read_context(context, snapshot.metadata.size);
        auto read = range_reads::read_range(roads, snapshot.path, offset, requested);
        bytes = co_await std::move(read);
    }
    if (!bytes) co_return std::unexpected(bytes.error());
    // The reply's own length is checked against the buffer, so an answer longer than requested
    // can't write past its end, and a shorter one is reported with its true count.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes->size(), buffer.size()));
    if (count != 0) std::memcpy(buffer.data(), bytes->data(), count);
    QV_DEBUG(kReadLogTarget, "read IFS file range", {"path", snapshot.path}, {"offset", offset}, {"bytes", count},
             {"cached", false}, {"persistent", persistent}, {"asynchronous", true});
    co_return count;
}

awaitable<DriveResult<void>> read_source_member(MountFileSystem& context, ReadSnapshot snapshot,
                                                PoisonLock<OpenFileState>& state) {
    // Held over the cache work and the host read, then released before the state lock is taken at
    // the end. Keeping it longer would make this task wait for the open entry with the gate still
    // in hand.
    auto gate = co_await content_session::acquire_read_gate(context.consistency_gate());
    const auto started = context.clock().now();
    auto roads = source_read_context(context);
    auto& caches = *context.caches();
    // A reference into the by-value snapshot, which lives in the coroutine frame. The snapshot
    // must therefore not be moved from while `path` is in use.
    const auto& path = snapshot.path;
    cache::SharedBytes content;
    for (;;) {
        SourceLookup lookup = SourceLookup::Uncached;
        std::shared_ptr<base::async::Notify> notifier;
        {
            auto locked = caches.source.lock();
            if (!locked) co_return std::unexpected(locked.error());
            cache::BufferedContentCache& buffered = **locked;
            if (auto hit = cache::source::validated_entry(buffered, path, snapshot.metadata)) {
                content = std::move(hit);
                lookup = SourceLookup::Reuse;
            } else if (buffered.capacity != 0 && cache::buffered_eligible(snapshot.metadata)) {
                if (cache::entry_for_path(buffered, path)) {
                    lookup = SourceLookup::FillOwner;
                } else {
                    lookup = SourceLookup::Join;
                    notifier = cache::source::fill_notifier(buffered, path);
                }
            }
        }
        if (lookup == SourceLookup::Join) {
            QV_DEBUG(kReadCacheLogTarget, "content cache waiter", {"path", path}, {"cache_outcome", "in_flight_join"},
                     {"remote_fetch_count", 0});
            if (!notifier) continue;
            // Registered before the check: an end of the fill after it still
            // wakes the wait.
            auto waiter = notifier->register_waiter();
            bool still_running = false;
            {
                auto locked = caches.source.lock();
                if (!locked) co_return std::unexpected(locked.error());
                // The pointers are compared, so a path that now has no notifier, or a different
                // one, is not waited for; the loop looks the path up again. The cache lock ends
                // with this block and isn't held during the wait.
                still_running = cache::source::fill_notifier(**locked, path) == notifier;
            }
            if (still_running) co_await waiter.wait();
            continue;
        }
        if (lookup == SourceLookup::FillOwner) {
            QV_DEBUG(kSourceReadTarget, "filling buffered remote-content cache", {"path", path});
            QV_DEBUG(kSourceReadTarget, "acquired asynchronous source cache fill", {"path", path},
                     {"cache_wait_us", read_elapsed_us(context.clock().now() - started)});
            // Dropped unended (a failed read, a dropped task), it ends the
            // fill and wakes the readers waiting for it.
            cache::SourceFillGuard fill(context.caches(), path);
            auto read = source::read::read_member_content(roads, path);
            auto text = co_await std::move(read);
            if (!text) co_return std::unexpected(text.error());
            auto completed = fill.complete(snapshot.metadata, std::move(*text));
            if (!completed) co_return std::unexpected(completed.error());
            content = std::move(*completed);
        } else if (lookup == SourceLookup::Uncached) {
            QV_DEBUG(kSourceReadTarget, "reading uncached remote content", {"path", path});
            auto read = source::read::read_member_content(roads, path);
            auto text = co_await std::move(read);
            if (!text) co_return std::unexpected(text.error());
            // Shared first, then stored, so the cache and this read use the same bytes. A failing
            // store fails the read although the text has already arrived.
            content = cache::share_bytes(std::move(*text));
            if (auto stored = cache::store_source_content(caches, path, snapshot.metadata, content); !stored)
                co_return std::unexpected(stored.error());
        } else {
            QV_DEBUG(kSourceReadTarget, "reused buffered remote content", {"path", path}, {"bytes", content->size()});
        }
        break;
    }
    gate.reset();

    auto locked = co_await lock_state_from_runtime(state);
    if (!locked) co_return std::unexpected(locked.error());
    OpenFileState& open = **locked;
    const auto stamp = cache::stamp_of(snapshot.metadata);
    // While the text was being fetched the entry may have been renamed, written to or given a
    // newer version. The text is then left unattached and the call still succeeds; read's next
    // round sees that no matching text is held and starts from a fresh snapshot.
    if (open.remote_path == path && !open.dirty && cache::stamp_of(open.metadata) == stamp) {
        // The size must be set before the next line moves `content` away, since the pointer is
        // empty after that. From here on the entry's size is the length of its text.
        open.metadata.size = content->size();
        open.buffered_content = std::move(content);
        open.content_stamp = stamp;
        open.validated_for_write = false;
    }
    co_return DriveResult<void>{};
}

awaitable<ReadCount> read(MountFileSystem& context, std::shared_ptr<MountFileContext> file,
                          std::span<std::uint8_t> buffer, std::uint64_t offset) {
    const std::uint64_t request_id = context.next_request_id();
    // 1. Admission, without waiting, in the content session of the entry's kind.
    bool buffered_kind = false;
    std::uint32_t process_id = 0;
    std::string path;
    {
        // The lock covers only these copies. The entry's path can change later, so this `path`
        // serves the start log alone and each round reads the state again.
        auto locked = co_await lock_state_from_runtime(*file->state());
        if (!locked) co_return std::unexpected(locked.error());
        buffered_kind = (*locked)->metadata.buffered;
        process_id = (*locked)->process_id;
        path = (*locked)->remote_path;
    }
    const auto& session = buffered_kind ? context.source_session() : context.content_session();
    std::optional<base::async::SemaphorePermit> admitted;
    if (session) {
        // The permit lives in this coroutine, so a refused or failed read can't leak one. Entries
        // without a session of their kind run without admission control.
        admitted = session->read_admission().try_acquire();
        if (!admitted) co_return std::unexpected(errors::STATUS_INSUFFICIENT_RESOURCES);
    }
    // 2.
    auto& clock = context.clock();
    const auto started = clock.now();
    QV_DEBUG(kAsyncOperationsLogTarget, "Windows read started", {"request_id", request_id},
             {"open_process_id", process_id}, {"path", path}, {"offset", offset},
             {"requested_bytes", static_cast<std::uint64_t>(buffer.size())});
    // 3. Serialised with the entry's writes while the mount has content sessions.
    std::optional<base::async::MutexGuard> operation;
    // Taken after admission, so a read that is refused never queues behind the entry's writes.
    if (context.content_session() || context.source_session())
        operation.emplace(co_await file->operation_lock().lock());

    ReadCount result = std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    // A round either sets `result` and breaks, or continues with the state lock released so the
    // next one looks at the entry afresh. Rounds spent settling writes or following a rename count
    // towards the same limit as member reads.
    for (int round = 0;; ++round) {
        // 4.
        auto locked = co_await lock_state_from_runtime(*file->state());
        if (!locked) {
            result = std::unexpected(locked.error());
            break;
        }
        OpenFileState& state = **locked;
        // 5.
        if (state.metadata.directory) {
            result = std::unexpected(errors::STATUS_FILE_IS_A_DIRECTORY);
            break;
        }
        // 6. A member's text serves while it is the member's version.
        if (state.metadata.buffered && !state.dirty) {
            if (state.buffered_content && state.content_stamp &&
                *state.content_stamp == cache::stamp_of(state.metadata)) {
                result = serve_buffered(context, state, state.content_stamp, offset, buffer);
                break;
            }
            // Checked after the attempt to serve, so text attached in round 7 can still be served
            // in round 8. Rounds 0 to 7 allow eight whole-text reads; if round 8 still finds no
            // matching text, the read gives up.
            if (round == kMaxSourceReadRounds) {
                QV_WARN(kReadLogTarget, "source member kept changing while it was read", {"path", state.remote_path},
                        {"rounds", round});
                result = std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
                break;
            }
            ReadSnapshot snapshot = snapshot_of(state);
            // read_source_member takes this same state lock to attach the text, so it must be free
            // before the call. `state` must not be touched from here until the next round locks it
            // again.
            locked->unlock();
            auto attach = read_source_member(context, std::move(snapshot), *file->state());
            auto attached = co_await std::move(attach);
            if (!attached) {
                result = std::unexpected(attached.error());
                break;
            }
            continue;
        }
        // 7. Anything else: held content, else the cache or the host, once
        // the entry's gathered writes are there.
        if (!state.gathered.idle()) {
            locked->unlock();
            auto settle = settle_gathered_writes(context, *file);
            if (auto settled = co_await std::move(settle); !settled) {
                result = std::unexpected(settled.error());
                break;
            }
            continue;
        }
        // Edited members also arrive here, because their text no longer has to match the host's
        // version. It is served as it stands, with whatever stamp the entry has.
        if (state.buffered_content) {
            result = serve_buffered(context, state, state.content_stamp, offset, buffer);
            break;
        }
        ReadSnapshot snapshot = snapshot_of(state);
        locked->unlock();
        // Copied out because the next line moves the snapshot away, and the rename check below
        // needs the path this read actually asked for.
        const std::string asked = snapshot.path;
        auto host = read_ifs_file(context, std::move(snapshot), offset, buffer);
        result = co_await std::move(host);
        // The file was renamed while its read named it (one renamed over
        // while open goes aside under a hidden name, its handles with it):
        // the read goes again where the entry is, once a rename still under
        // way has re-pointed it (without the entry's operation lock, which
        // the rename may wait for).
        if (!result && round < kMaxSourceReadRounds && errors::is_not_found(result.error())) {
            auto& registry = *context.open_files();
            // Obtained before the path and the registry are looked at; the wait further down uses
            // this same object, not one created after the checks.
            auto ended = registry.rename_ended();
            std::string now;
            if (auto again = co_await lock_state_from_runtime(*file->state())) now = (**again).remote_path;
            // A changed path means the rename has already re-pointed the entry, so the next round
            // asks there at once. If the state couldn't be locked, `now` is empty and only the
            // registry can justify another try; otherwise the not-found result stands.
            if (!now.empty() && now != asked) continue;
            if (registry.renames_under_way()) {
                if (auto renaming = registry.renaming(asked); renaming && *renaming) {
                    // Remembers whether the lock was taken at all: on a mount without content
                    // sessions `operation` is empty and must stay so after the wait.
                    const bool held = operation.has_value();
                    operation.reset();
                    co_await ended.wait();
                    if (held) operation.emplace(co_await file->operation_lock().lock());
                    continue;
                }
            }
        }
        break;
    }
    // 10.-11.
    operation.reset();
    // Reached by success and by every failure inside the loop, since each of them breaks instead
    // of returning. Reads refused earlier, by the first state lock or by admission, log neither a
    // start nor a completion.
    QV_DEBUG(kAsyncOperationsLogTarget, "Windows read completed", {"request_id", request_id},
             {"returned_bytes", result ? *result : 0u}, {"success", result.has_value()},
             {"elapsed_us", read_elapsed_us(clock.now() - started)});
    admitted.reset();
    co_return result;
}

void start_read(MountFileSystem& context, platform::volume::FileContextRef file, platform::volume::ReadRequest request,
                platform::volume::PendingReply<std::uint32_t> reply) {
    auto open = mount_file_of(file);
    if (!open) return reply.fail(open.error());
    // The aliasing constructor: the new pointer shares ownership with `file` but points at the
    // mount's own type. The open file therefore lives as long as the read task, even if the volume
    // drops its reference first.
    std::shared_ptr<MountFileContext> owned(std::move(file), *open);
    // From here the reply belongs to answer_later, so nothing below may answer it. The task holds
    // the context by reference only, which is why it is handed to the context for tracking.
    auto task = answer_later<std::uint32_t>(context.runtime(), "read", std::move(reply),
                                            read(context, std::move(owned), request.buffer, request.offset));
    // A read still under way when the mount ends is cut short (answered
    // cancelled) while everything it holds still exists.
    if (task) context.track_task(std::move(*task));
}

}  // namespace voduzo::filesystem::operations
