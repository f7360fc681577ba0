/*
 * Translates between the volume's view of an entry and the POSIX view, in both directions.
 * attributes_of builds a whole struct stat from a FileInfo and takes its times from unix_time_of.
 * attributes_for_mode goes the other way for a chmod, and file_time_of for a time. Nothing here
 * keeps state, so the functions can run on any thread.
 */
#include "platform/src/fuse/attributes.hpp"

#include <limits>

namespace platform::fuse {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kEpochDifference = 11'644'473'600;
constexpr std::uint64_t kUnixEpochTicks = kEpochDifference * kTicksPerSecond;
constexpr blksize_t kBlockSize = 4096;

}  // namespace

timespec unix_time_of(std::uint64_t file_time) {
    // The subtraction below is unsigned: an earlier time would wrap to a date far in the future.
    if (file_time <= kUnixEpochTicks) return timespec{};
    const std::uint64_t since = file_time - kUnixEpochTicks;
    // 15,000,000 ticks after the epoch give 1 second, and the remaining 5,000,000 ticks times 100
    // give 500,000,000 nanoseconds.
    return timespec{.tv_sec = static_cast<time_t>(since / kTicksPerSecond),
                    .tv_nsec = static_cast<long>((since % kTicksPerSecond) * 100)};
}

std::uint64_t file_time_of(const timespec& time) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Computed in 128 bits, since a large tv_sec times ten million does not fit in 64.
    const __int128 seconds = static_cast<__int128>(time.tv_sec) + kEpochDifference;
    if (seconds < 0) return 1;
    const __int128 ticks = seconds * kTicksPerSecond + time.tv_nsec / 100;
    if (ticks > static_cast<__int128>(kMax)) return kMax;
    // Exactly 1601 would be 0, which attributes_of reads as a time that is not known, so it
    // becomes 1.
    return ticks == 0 ? 1 : static_cast<std::uint64_t>(ticks);
}

volume::Outcome<std::uint32_t> attributes_for_mode(const volume::FileInfo& info, mode_t mode) {
    const mode_t refused = S_ISUID | S_ISGID | S_ISVTX | (info.is_directory() ? 0 : S_IXUSR | S_IXGRP | S_IXOTH);
    if ((mode & refused) != 0 || (mode & S_IRUSR) == 0) return std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD);
    const bool read_only = (mode & S_IWUSR) == 0;
    if (info.is_directory()) {
        if (read_only || (mode & S_IXUSR) == 0) return std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD);
        return 0u;
    }
    // 0 means no change, so clearing read-only needs the explicit Normal value: 0444 on a writable
    // file gives ReadOnly, 0644 on a read-only one gives Normal.
    if (read_only == info.is_read_only()) return 0u;
    return read_only ? volume::kFileAttributeReadOnly : volume::kFileAttributeNormal;
}

struct stat attributes_of(const volume::FileInfo& info, NodeId node, const Owner& owner) {
    struct stat attributes {};
    attributes.st_ino = info.index_number != 0 ? info.index_number : node;
    attributes.st_uid = owner.uid;
    attributes.st_gid = owner.gid;
    if (info.is_directory()) {
        attributes.st_mode = S_IFDIR | kDirectoryMode;
        attributes.st_nlink = 2;
    } else {
        // The read-only attribute is the owner's write bit.
        attributes.st_mode = S_IFREG | (info.is_read_only() ? kFileMode & ~mode_t{S_IWUSR} : kFileMode);
        attributes.st_nlink = 1;
    }
    // Capped before the cast, as a larger unsigned size would turn negative in off_t.
    attributes.st_size = static_cast<off_t>(
        std::min<std::uint64_t>(info.file_size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())));
    attributes.st_blksize = kBlockSize;
    // Counted in 512-byte units, not in st_blksize, and rounded up: 4097 bytes make 9.
    attributes.st_blocks = static_cast<blkcnt_t>((static_cast<std::uint64_t>(attributes.st_size) + 511) / 512);
    attributes.st_atim = unix_time_of(info.last_access_time != 0 ? info.last_access_time : info.last_write_time);
    attributes.st_mtim = unix_time_of(info.last_write_time);
    attributes.st_ctim = unix_time_of(info.change_time != 0 ? info.change_time : info.last_write_time);
    return attributes;
}

}  // namespace platform::fuse
