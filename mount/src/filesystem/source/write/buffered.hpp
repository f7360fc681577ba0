#pragma once
// The buffered content of an open source member (or of any entry the drive
// serves as one buffered whole-file view) on its way back to the host.
//
// Writes land in the open file's copy of the member's text; the whole text
// then goes back to the host as one member write. Before the first write
// through a handle, the member on the host must still be the version the
// writing process last read (its baseline), else the handle's own stamp:
// another job's change in between refuses the write (STATUS_SHARING_VIOLATION)
// and nothing is written. A write through a handle that rewrites the member
// in place goes back at once. A handle that emptied or resized the member
// (a truncation, an overwrite, the member made through it) is writing a new
// text: its writes collect in its copy, and the whole text goes back once,
// at the handle's flush (close, fsync, and what else flushes a dirty text),
// so the member never holds a part of it; a text with gaps is never sent
// (STATUS_INVALID_PARAMETER).
//
// The synchronous members run with the handle's state lock held, on a thread
// outside the runtime, which they block for host work.

#include "mount/src/filesystem/cache/content_stamp.hpp"
#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/open_file.hpp"
#include "mount/src/filesystem/source/write/member_content.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::source::write {

template <class T>
using Status = std::expected<T, NtStatus>;

// Adds [start, end) to the sorted, merged list of written ranges; an empty
// range is not recorded. Ranges that touch or overlap merge.
void add_written_range(std::vector<WrittenRange>& ranges, std::uint64_t start, std::uint64_t end);

// Whether a handle that emptied or resized its member has written its whole
// new text: true when range tracking is off or the size is 0, else when the
// first written range starts at 0 and reaches the size.
bool rewrite_complete(const OpenFileState& state);

// What a write into the buffered text did.
struct BufferedWrite {
    // Send the text to the host now: a non-empty write of a buffered entry
    // whose handle is not collecting a new text (range tracking is off).
    bool write_back_now = false;
};

// Writes `data` at `start` into the handle's own copy of its text: a text
// shared with the cache is copied first, a gap before `start` is padded with
// spaces, `start + data.size()` beyond `max_size` is STATUS_DISK_FULL (nothing
// changes). A non-empty write marks the text dirty and, while a rewrite is
// collected, records its range. The size grows to the write's end; the
// modified time becomes `now` unless the entry is a buffered view (its time
// is the host's).
Status<BufferedWrite> write_into_buffer(OpenFileState& state, std::uint64_t start, std::span<const std::uint8_t> data,
                                        std::uint64_t max_size, std::chrono::system_clock::time_point now);

// The member's version after a write-back, and its text when the host stored
// it in another form.
struct WrittenVersion {
    ContentStamp stamp;
    std::optional<std::string> normalized;
};
WrittenVersion written_version(SourceMemberWrite written);

// A new version of the handle's text: clears validated, dirty, range tracking
// and the written ranges; takes the normalized text when one came back; the
// size becomes the text's length (the normalized one, else `written_length`);
// the modified time, change token and stamp become the new version's. True
// when the text was replaced.
bool set_content_stamp(OpenFileState& state, std::uint64_t written_length, WrittenVersion version);

// The version a write through the handle must find on the host: the opener
// process's baseline, else the handle's stamp, else none (any file passes).
Status<std::optional<ContentStamp>> expected_version(SourceBaselines& baselines, const OpenFileState& state);

// Compares the member's current version with the expected one; a version
// that only the drive's own write-backs made from the expected one passes
// (another process's save through the drive is no other job's change). Stale: logs
// the refusal, marks the process's baseline stale and answers
// STATUS_SHARING_VIOLATION (STATUS_UNEXPECTED_NETWORK_ERROR when the marking
// fails).
Status<void> check_version(SourceBaselines& baselines, std::uint32_t process_id, std::string_view path,
                           const std::optional<ContentStamp>& expected,
                           const rudiv::filesystem::RemoteVersion& current);

// The handle passed the check: later writes through it skip it until the
// next new version.
void accept_writer(OpenFileState& state);

// After a successful member write, under the state lock (and the mutation
// gate): the new version applied, the writer's baseline advanced, the cache
// given the normalized text or the new version, and a modified notification
// queued for every drive path of the member. Any failure here is
// STATUS_UNEXPECTED_NETWORK_ERROR (the member is written, the version applied).
Status<void> record_write_back(HostContexts& host, OpenFileState& state, std::uint64_t written_length,
                               SourceMemberWrite written);

// The staleness check of a handle about to change its buffered text (size
// change, overwrite): the modify checks, then, unless the handle passed
// already, is a directory or holds no text, the member's current version
// against the expected one.
Status<void> prepare_buffered_write(HostContexts& host, OpenFileState& state);

// Writes a dirty text back (nothing for a clean handle, a directory or one
// marked for deletion): the modify checks, the mutation gate, the gap check,
// the member write against the handle's stamp and the bookkeeping. A failed
// write leaves the text dirty for a later Flush or Cleanup.
Status<void> flush_buffered_write(HostContexts& host, OpenFileState& state);

}  // namespace voduzo::filesystem::source::write
