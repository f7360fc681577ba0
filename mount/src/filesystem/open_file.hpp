#pragma once
// The per-open state of an entry of the drive (MountFileContext): created by
// Open and by CreateEx, handed back by the volume layer with every later call
// on the open entry. The state itself sits behind a short blocking lock and is
// shared with the context's open-file registry (weakly), through which the
// source-change monitor brings an open member's stamp up to date; the
// operation lock serialises the later operations on the open entry.

#include "mount/src/filesystem/cache/content.hpp"
#include "mount/src/filesystem/cache/content_stamp.hpp"
#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/poison_lock.hpp"

#include "platform/src/volume/file_system.hpp"

#include "base/async/mutex.hpp"
#include "base/async/notify.hpp"
#include "base/async/task.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voduzo::filesystem {

// Where a persistent read handle of the host lives.
enum class HandleLocation : std::uint8_t { None, MainFile, ContentSession };

struct PersistentHandle {
    HandleLocation location = HandleLocation::None;
    std::uint32_t handle = 0;
    friend bool operator==(const PersistentHandle&, const PersistentHandle&) = default;
};

// Gathered bytes from `start`, on their way to the host as one batch.
struct QueuedBatch {
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
};

// What an entry gathering writes shares with its batches on their way.
struct BatchLink {
    // Set by a batch the host refused, until the writer is told: writes then
    // take the task, which awaits the batch and reports the refusal.
    std::atomic<bool> refused{false};
    // The hand-over to the sender on its way (under `mutex`): while
    // `sending`, the sender writes `next` right after its current batch, on
    // the same connection and host open, so the host is not left waiting
    // between batches. At most one batch waits there.
    std::mutex mutex;
    bool sending = false;
    std::optional<QueuedBatch> next;
    // Raised when the sender takes `next` and when it ends.
    base::async::Notify moved_on;
    // A sender with nothing to write waits a little for the next batch (on a
    // thread of its own, `handed` signalled by the writer), and takes one of
    // kWaitedBatchBytes meanwhile; `settling`: the writer awaits the sender,
    // nothing more comes.
    static constexpr std::size_t kWaitedBatchBytes = 256u << 10;
    std::condition_variable handed;
    bool sender_waiting = false;
    bool settling = false;
};

// Sequential writes to an IFS file gathered on the open entry and sent to the
// host as one range write of up to kGatherBytes (see operations/write.hpp).
struct GatheredWrites {
    static constexpr std::size_t kGatherBytes = 4u << 20;
    // Once the host has taken the batch before, what is gathered goes as soon
    // as it holds this much, so the host is not left idle while a full batch
    // gathers (and less is left to send at close).
    static constexpr std::size_t kEarlyBatchBytes = 1u << 20;
    // The bytes not yet handed to the host, from `start`.
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
    // The batch before, on its way to the host (at most one at a time; it
    // awaits the one before it).
    std::optional<base::async::JoinHandle<std::expected<void, errors::NtStatus>>> in_flight;
    std::shared_ptr<BatchLink> link = std::make_shared<BatchLink>();
    // Why a batch failed, until the writer has been told once.
    std::optional<errors::NtStatus> failure;
    bool idle() const { return bytes.empty() && !in_flight && !failure; }
};

// One byte range [start, end) written through the open entry.
struct WrittenRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const WrittenRange&, const WrittenRange&) = default;
};

struct OpenFileState {
    // Absent for the drive root that holds the mount folders.
    std::optional<std::size_t> mount_path_index;
    // The remote path, slash separated (empty for that drive root); rewritten
    // by Rename.
    std::string remote_path;
    EntryMetadata metadata;
    std::uint32_t process_id = 0;
    bool is_mount_folder = false;
    bool mount_path_read_only = false;
    // No content write access was granted.
    bool read_only_open = false;
    // Write or append access to the data was granted: the host's read-only
    // attribute would refuse this entry's writes.
    bool data_write_open = false;

    // Buffered member text held by this open entry and its version.
    cache::SharedBytes buffered_content;
    // The text whose write-back was last refused, once the drive's standard
    // error has told it: a later flush of the same text (the cleanup's and
    // the close's after a failed close(2)) tries again without telling it
    // again.
    cache::SharedBytes refusal_told_for;
    std::optional<cache::ContentStamp> content_stamp;
    bool dirty = false;
    bool validated_for_write = false;
    bool delete_on_close = false;
    // The handle emptied or resized its member (or made it) and is writing a
    // new text: its writes collect until a flush sends the whole text, and
    // `written_ranges` tells whether they cover it.
    bool range_tracking = false;
    bool read_baseline = false;
    bool baseline_writer = false;
    std::uint32_t baseline_writer_process_id = 0;
    std::vector<WrittenRange> written_ranges;
    // The member text was emptied by the open (O_TRUNC); and a flush has
    // held that back (operations::flush): the empty text goes to the host
    // with the new text, or alone at the next flush or the last close.
    bool truncated_by_open = false;
    bool truncation_held = false;
    // The file's modification time is the drive's clock at its last write or
    // size change through this entry, which the host's own time for those
    // writes does not equal; and that time has been shown (an attribute
    // answer through the entry). A flush after the writes then gives the host
    // the shown time.
    bool write_time_unsent = false;
    bool write_time_shown = false;
    // The file was made read-only while this entry could write it: the host
    // is told once the last such entry is cleaned up (operations::cleanup),
    // as a local file keeps the access its descriptors were opened with.
    bool read_only_after_writers = false;
    // Writes waiting for the host (kept by the write path).
    GatheredWrites gathered;
    PersistentHandle persistent_handle;
    std::uint32_t write_generation = 0;
    // Filled only by ReadDirectory.
    std::optional<std::vector<cache::ListingEntry>> directory_listing;
};

using SharedOpenState = std::shared_ptr<PoisonLock<OpenFileState>>;
using OpenStateGuard = PoisonLock<OpenFileState>::Guard;

// An entry's state lock taken from code on the runtime. A synchronous drive
// operation holds it while its host work runs on this runtime, so a busy lock
// is waited for on the blocking pool: waiting on a runtime thread would hold
// up the continuations queued on it, which that work may be among.
base::async::Awaitable<std::expected<OpenStateGuard, errors::NtStatus>> lock_state_from_runtime(
    PoisonLock<OpenFileState>& state);

// The file context the volume layer keeps per open entry.
class MountFileContext final : public platform::volume::FileContext {
public:
    explicit MountFileContext(SharedOpenState state) : state_(std::move(state)) {}
    const SharedOpenState& state() const { return state_; }
    base::async::Mutex& operation_lock() { return operation_lock_; }

    // Whether the entry keeps a read-only attribute for the host until its
    // cleanup (OpenFileState::read_only_after_writers, unless it is to be
    // deleted). Changed with the state's lock held (note_read_only_kept), read
    // without it: an entry busy with an operation, its own cleanup among
    // them, holds the lock all that time and must still count.
    bool keeps_read_only() const { return keeps_read_only_.load(std::memory_order_acquire); }
    void note_read_only_kept(const OpenFileState& state) const {
        keeps_read_only_.store(state.read_only_after_writers && !state.delete_on_close, std::memory_order_release);
    }

private:
    SharedOpenState state_;
    base::async::Mutex operation_lock_;
    mutable std::atomic<bool> keeps_read_only_{false};
};

// Weak references to every open entry's state, with the remote path each
// was opened on (kept up to date by renames), so that the entries of one
// path are found without taking any entry's lock.
class OpenFileRegistry {
public:
    // Prunes released states and appends this one, with the file context
    // that holds it when there is one; STATUS_UNEXPECTED_NETWORK_ERROR when
    // the registry's lock is poisoned. Takes the state's lock briefly.
    // `opened_at` is the opening's begin_opening(): a size recorded or
    // settled after it is kept for the new entry even when it is the first
    // on its path (see recorded_size).
    std::expected<void, errors::NtStatus> add(const SharedOpenState& state,
                                              const std::shared_ptr<MountFileContext>& file = nullptr,
                                              std::uint64_t opened_at = kOpenedLast);
    // An opening about to ask the host for the entry's size: the mark that
    // add() compares with the recorded sizes' last changes.
    std::uint64_t begin_opening();
    static constexpr std::uint64_t kOpenedLast = std::numeric_limits<std::uint64_t>::max();
    // Prunes released states and returns the live ones.
    std::expected<std::vector<SharedOpenState>, errors::NtStatus> live();
    // The file contexts of the live entries open on `remote_path` other than
    // `self` (empty, with nothing allocated, when there are none); with
    // `below`, also those open on a path below it.
    std::expected<std::vector<std::shared_ptr<MountFileContext>>, errors::NtStatus> others_on(
        std::string_view remote_path, const MountFileContext* self, bool below = false);
    // Whether an entry open on `remote_path` other than `self` keeps a
    // read-only attribute for the host until its cleanup
    // (MountFileContext::keeps_read_only). Takes no entry's lock.
    bool read_only_held(std::string_view remote_path, const MountFileContext* self);
    // The recorded paths follow a rename of `old_path` to `new_path` (the
    // path itself and those below it).
    // Their written sizes go with them; those of what `new_path` replaced go.
    std::expected<void, errors::NtStatus> rename_paths(std::string_view old_path, std::string_view new_path);

    // The largest size writes through entries open on a path have made,
    // kept while an entry stays open on it: an entry opened while another
    // one's writes are still gathered, or while its write completes, may
    // have read the host's size from before them, and takes this one once
    // registered (a write that completes after the registration finds the
    // new entry open and tells it). The entry before may also have left in
    // the meantime (its cleanup sent the writes, see settled()): a size
    // changed after the opening began is kept for it all the same. Two
    // processes appending to one log file lost lines to that.
    //
    // The recorded size comes with whether it changed after the opening
    // marked `opened_at` began: then it is the file's size (a truncation
    // since included, which the host's earlier answer cannot show);
    // otherwise the host's answer may hold more, and the larger one is the
    // size.
    struct RecordedSize {
        std::uint64_t size = 0;
        bool since_opening = false;
    };
    std::expected<std::optional<RecordedSize>, errors::NtStatus> recorded_size(std::string_view remote_path,
                                                                               std::uint64_t opened_at);
    // Records the size a write has made (the larger one), or the size a
    // truncation left when `at_least` is false.
    std::expected<void, errors::NtStatus> note_size(std::string_view remote_path, std::uint64_t size, bool at_least);
    // For `self`'s write answered at once: false, recording nothing, when
    // another entry is open on the path (the write then tells it, see
    // write_task); else records `end` (where a write past the file's end
    // ends) when given, and returns true. One lock, so no entry registers
    // between the check and the record.
    std::expected<bool, errors::NtStatus> note_size_alone(std::string_view remote_path, const MountFileContext* self,
                                                          std::optional<std::uint64_t> end);
    // The path's entry was removed.
    std::expected<void, errors::NtStatus> forget_size(std::string_view remote_path);
    // An entry's cleanup has sent its writes to the host: an opening that
    // began before asked the host too early, and keeps the recorded size.
    std::expected<void, errors::NtStatus> settled(std::string_view remote_path);

    // Renames under way. A rename marks the path it renames before it
    // settles the writes of the other entries open on it (or below it) and
    // clears the mark once it has re-pointed the open entries, or failed.
    // Meanwhile a write through an entry open on that path or below it
    // neither gathers nor starts a batch, which would name the file by a path
    // the host may no longer have: it waits for the rename (see
    // operations/write.cpp, lock_outside_renames) and then names the file
    // where it is. Lock order: a rename's mark comes before every entry's
    // operation lock (it settles the other entries under theirs), an
    // operation lock before its state lock, a state lock before the
    // registry's lock; a write waits for a mark holding none of them. A
    // change of a file's size marks its path the same way (see
    // operations/set_file_size.cpp): a write that took its place from the
    // size before would land past the new end.
    std::expected<void, errors::NtStatus> mark_renaming(std::string remote_path);
    // Clears one mark of `remote_path` and wakes the writes waiting for it.
    void unmark_renaming(std::string_view remote_path);
    // Whether any rename is under way: read without the registry's lock, so
    // that a write asks the table nothing while none is. An entry's writer
    // reads it with the entry's operation lock held; a rename marks its path
    // before it takes the other entries' operation locks.
    bool renames_under_way() const { return renames_under_way_.load(std::memory_order_acquire) != 0; }
    // Whether a rename of `remote_path` or of a folder above it is under way.
    std::expected<bool, errors::NtStatus> renaming(std::string_view remote_path);
    // Registered before asking renaming(): its wait() completes once a rename
    // has ended since.
    base::async::NotifyWaiter rename_ended() { return rename_ended_.register_waiter(); }
    // Writes waiting for a rename to end (for tests and diagnostics).
    std::size_t waiting_for_renames() const { return rename_ended_.waiting(); }

private:
    struct WrittenSize {
        std::uint64_t size = 0;
        // `ticks` when the size last changed or its writes settled.
        std::uint64_t changed = 0;
    };
    struct Entry {
        std::weak_ptr<PoisonLock<OpenFileState>> state;
        std::weak_ptr<MountFileContext> file;
        std::string remote_path;
    };
    struct Table {
        std::vector<Entry> entries;
        std::map<std::string, WrittenSize, std::less<>> written_sizes;
        // Counts openings begun and recorded sizes changed.
        std::uint64_t ticks = 0;
        // The paths renames under way rename, once per rename.
        std::vector<std::string> renaming;
    };
    PoisonLock<Table> table_;
    // Records `size` for `remote_path` as note_size() does, with its change.
    static void record_size(Table& table, std::string_view remote_path, std::uint64_t size, bool at_least);
    // The size of `renaming`, changed under the table's lock.
    std::atomic<std::size_t> renames_under_way_{0};
    base::async::Notify rename_ended_;
};

// Clears a mark of OpenFileRegistry::mark_renaming however the change that
// made it ends.
class RenameMark {
public:
    RenameMark(OpenFileRegistry& registry, std::string path) : registry_(registry), path_(std::move(path)) {}
    RenameMark(const RenameMark&) = delete;
    RenameMark& operator=(const RenameMark&) = delete;
    ~RenameMark() { registry_.unmark_renaming(path_); }

private:
    OpenFileRegistry& registry_;
    std::string path_;
};

}  // namespace voduzo::filesystem
