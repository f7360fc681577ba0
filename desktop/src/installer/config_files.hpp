#pragma once
// Configuration files of other programs (the agents' MCP settings), read
// and replaced so that nothing another writer does in between is lost: a
// bounded, consistent read into a snapshot, and a replacement that puts the
// new text in place only while the file is still exactly as it was read.
// Ownership receipts are read through the same snapshot.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quovanta::installer {

// The bound on a file read and on a new text written (exactly this is allowed).
inline constexpr std::size_t kConfigSizeLimit = std::size_t(4) << 20;

struct ConfigSnapshot {
    std::string content;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
};

struct SnapshotError {
    // The file is not there (ENOENT): callers tell this apart from the rest.
    bool not_found = false;
    std::string text;
};

// Not a link, a regular file of at most kConfigSizeLimit bytes ("Config
// must be a bounded regular file"), read whole while it stays the same
// ("Config changed while reading"); the system's error otherwise.
std::expected<ConfigSnapshot, SnapshotError> read_config_snapshot(const std::filesystem::path& path);

// Same content, identity, modification time, access bits, owner and group.
bool same_snapshot(const ConfigSnapshot& a, const ConfigSnapshot& b);

enum class ConfigWrite { Written, Changed };

// Replaces the file with `text` when a fresh snapshot is still the same as
// `snapshot` (else Changed, nothing written). The new file keeps the old
// one's access bits, owner and group. Errors: "Candidate config exceeds the
// existing file limit", "Config is read-only" (no write bit at all), the
// fresh read's failure or the system's error.
std::expected<ConfigWrite, std::string> write_config(const std::filesystem::path& path, const ConfigSnapshot& snapshot,
                                                     std::string_view text);

// Whether the path names a regular file (links followed).
bool names_file(const std::filesystem::path& path);
// Whether the path names a folder (links followed).
bool names_folder(const std::filesystem::path& path);

// A whole file of at most `limit` bytes; the errno value on failure (EISDIR
// for a folder, EFBIG past the limit).
std::expected<std::string, int> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

// Writes all of `bytes` to `fd` and flushes them to the disk: 0, or the
// errno value of the step that failed.
int write_all_and_sync(int fd, std::string_view bytes);

// The system's text for an errno value.
std::string os_error_text(int code);

// A path for a message: bytes that are not UTF-8 shown as U+FFFD.
std::string shown_path(const std::filesystem::path& path);

}  // namespace quovanta::installer
