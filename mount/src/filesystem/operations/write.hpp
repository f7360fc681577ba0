#pragma once
// Write: a byte range a program writes into a file it opened on the drive.
// An open file that holds buffered content (a source member's whole text)
// takes the bytes into that text, after checking that the member on the host
// is still the version the writing process last read, and normally writes
// the whole text back before the write completes. Every other file's writes
// are gathered on the open entry while they follow one another, and go to the
// host in batches over the main session pair in the background while the
// next ones gather: when 4 MiB are gathered, as soon as 1 MiB is gathered once
// the host has taken the batch before or its sender has room (so the host is
// not left idle), when a write does not continue the last, and before
// anything that must see them: a read through the entry, a size, time or name
// change, flush (fsync, close(2)) and the last close. One sender at a time
// writes an entry's batches, in order: a batch gathered while it writes one
// is handed to it (at most one waits there; a writer with a full batch
// besides waits for room), and it writes that one next through the same host
// open, with no pause between them, until none waits or another task waits
// for the pair it holds. No batch goes after a refused one. The refusal fails one of the entry's next
// writes or, at the latest, the next flush, once, so the writer learns it at
// fsync or close(2) at the latest. (Chosen over the kernel's write-back
// cache, which would also merge the writes but takes a cached file's size and
// times as its own for as long as it keeps the file, and reports a failed
// write-back only as EIO or ENOSPC.) Either way the write completes with the
// byte count and the entry's fresh information.
//
// The body runs as a task on the runtime, holding the open entry's operation
// lock throughout; the entry's state lock is only taken for short steps and
// never across host work. While the file, or a folder above it, is being
// renamed, a write waits until the open entries are re-pointed (a batch
// names the file by its path), and is never answered at once.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include "base/async/core.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace voduzo::filesystem::operations {

inline constexpr std::string_view kWriteLogTarget = "voduzo::filesystem::operations::write";
inline constexpr std::string_view kIfsWriteLogTarget = "voduzo::filesystem::ifs::write";

// The largest stream file the host's file system holds (1 TiB): a size or a
// write that would make a file larger is refused before it reaches the host,
// as too large.
inline constexpr std::uint64_t kMaxStreamFileBytes = std::uint64_t{1} << 40;

// Where a write lands: the start, the length actually written and the end.
struct WriteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
    friend bool operator==(const WriteRange&, const WriteRange&) = default;
};

// The range of a request against the entry's current size: a write to the
// end starts at the size; constrained (paging) I/O never writes past the
// size. STATUS_DISK_FULL when the end overflows 64 bits.
std::expected<WriteRange, errors::NtStatus> effective_range(std::uint64_t size,
                                                            const platform::volume::WriteRequest& request);

// The Write operation's task body. `request.buffer` stays valid until it
// returns.
base::async::Awaitable<std::expected<platform::volume::WriteReply, errors::NtStatus>> write_task(
    SharedContext context, std::shared_ptr<MountFileContext> file, platform::volume::WriteRequest request);

// Sends what the entry has gathered and waits for the batch in flight; the
// failure of either (once). For the synchronous frames, with the entry's
// state held (host work runs through the runtime, `context.runtime()`).
std::expected<void, errors::NtStatus> flush_gathered_writes(MountFileSystem& context, OpenFileState& state);

// The same from a task on the runtime, taking the state lock for short steps
// only; the caller holds the entry's operation lock or has no writes racing.
base::async::Awaitable<std::expected<void, errors::NtStatus>> settle_gathered_writes(MountFileSystem& context,
                                                                                      MountFileContext& file);

// Writes are gathered per open entry. Before a write, read, flush or size
// change through one entry, what the other entries open on the same file
// have gathered goes to the host (each with its own operation lock, as its
// flush would), so that the host and every reader see the writes in the
// order they were made. A refusal met on the way stays with the entry that
// gathered the bytes: its writer hears it at its next write, flush or close.
// For the synchronous frames and the volume's entry points: no lock may be
// held; it waits for the other entries' locks and their host work.
//
// `Renamed`: for a rename that has marked the path (see
// OpenFileRegistry::mark_renaming), the entries open below the path too, and
// an entry with nothing gathered yet an operation under way is waited for as
// well (a write under way may be about to gather or start a batch), and a
// member's text an entry has changed and not saved is saved first.
enum class SettleReach : std::uint8_t { Gathered, Renamed };
std::expected<void, errors::NtStatus> settle_other_writers(MountFileSystem& context,
                                                          const platform::volume::FileContextRef& handle,
                                                          SettleReach reach = SettleReach::Gathered);
// The same for every entry open on `path` but `self` (none when null), such
// as the entries of a file that a rename is about to replace.
std::expected<void, errors::NtStatus> settle_writers_on(MountFileSystem& context, const std::string& path,
                                                       const MountFileContext* self,
                                                       SettleReach reach = SettleReach::Gathered);

// The other entries open on `path` take `size` as the file's size (at least
// `size` when `at_least`: a write that may have made the file longer). No
// lock may be held; waits for their state locks.
void share_size_with_others(MountFileSystem& context, const MountFileContext& file, const std::string& path,
                            std::uint64_t size, bool at_least);

// A write that only adds to the batch an IFS file is gathering, taken on the
// calling thread with no host work: its reply (the bytes are copied into the
// batch, `request.buffer` is not kept). Nothing when it has to take write().
std::optional<std::expected<platform::volume::WriteReply, errors::NtStatus>> write_now(
    const SharedContext& context, const platform::volume::FileContextRef& handle,
    const platform::volume::WriteRequest& request);

// Write: answers `reply` from a task on the runtime (the asynchronous frame).
void write(SharedContext context, platform::volume::FileContextRef handle, platform::volume::WriteRequest request,
           platform::volume::PendingReply<platform::volume::WriteReply> reply);

}  // namespace voduzo::filesystem::operations
