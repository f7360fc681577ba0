#pragma once
// Read: copies bytes of an open entry into the caller's buffer. It runs as a
// task on the drive's runtime and never blocks a dispatcher thread. The bytes
// come from the buffered text the open entry holds when that is still the
// entry's version, else from the content cache or the host: an ordinary IFS
// file through the shared content cache, a persistent read handle or a range
// read; a source member (a buffered entry) read whole through the buffered
// content cache, attached to the open entry and then served from it.
//
// Reads are admitted without waiting: at most 64 per content session are in
// flight, the next one fails at once with STATUS_INSUFFICIENT_RESOURCES. A
// read at or past the end succeeds with 0 bytes. Lock order: the open entry's
// operation lock, its state lock (short, never across a wait), the baseline
// table; host work takes the consistency gate, then the cache locks and the
// session locks.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include "base/async/core.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace voduzo::filesystem::operations {

inline constexpr std::string_view kAsyncOperationsLogTarget = "voduzo::filesystem::async_operations";

// What a read copies out of the open entry before it waits for the host.
struct ReadSnapshot {
    std::string path;
    EntryMetadata metadata;
    PersistentHandle handle;
};

// The read task: the number of bytes copied into `buffer` or the status. The
// buffer stays valid until the task ends. The task does not keep the context
// alive: the context's teardown ends the runtime's tasks before anything
// they use goes.
base::async::Awaitable<DriveResult<std::uint32_t>> read(MountFileSystem& context,
                                                        std::shared_ptr<MountFileContext> file,
                                                        std::span<std::uint8_t> buffer, std::uint64_t offset);

// The volume's Read member: starts the read task in the asynchronous frame,
// which answers `reply` exactly once.
void start_read(MountFileSystem& context, platform::volume::FileContextRef file, platform::volume::ReadRequest request,
                platform::volume::PendingReply<std::uint32_t> reply);

// An ordinary IFS file: the shared content cache (hit, join or fill), else a
// range through the persistent handle or the range read.
base::async::Awaitable<DriveResult<std::uint32_t>> read_ifs_file(MountFileSystem& context, ReadSnapshot snapshot,
                                                                 std::uint64_t offset, std::span<std::uint8_t> buffer);

// A buffered entry: its whole text through the buffered content cache (reuse,
// join or fill), attached to the open state when the state still shows the
// snapshot's path and version and holds no unwritten changes. The caller
// serves the read from the state afterwards.
base::async::Awaitable<DriveResult<void>> read_source_member(MountFileSystem& context, ReadSnapshot snapshot,
                                                             PoisonLock<OpenFileState>& state);

}  // namespace voduzo::filesystem::operations
