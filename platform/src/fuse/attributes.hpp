#pragma once
// Volume file information as the kernel's attributes: the mounting user owns
// everything, directories 0700 and files 0600 (0400 when read-only), and times move between the
// volume's 100-nanosecond units since 1601 and Unix time.

#include "platform/src/fuse/node_table.hpp"
#include "platform/src/volume/records.hpp"
#include "platform/src/volume/status.hpp"
#include "platform/src/volume/pending_reply.hpp"

#include <cstdint>
#include <ctime>

#include <sys/stat.h>

namespace platform::fuse {

struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

inline constexpr mode_t kDirectoryMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// The attributes of node `node`; the inode number shown is the entry's index
// number, or the node id when the file system gives none.
struct stat attributes_of(const volume::FileInfo& info, NodeId node, const Owner& owner);

// The file attributes a chmod to `mode` asks of an entry shown with `info`:
// the owner's write bit of a file is the read-only attribute (kFileAttribute-
// ReadOnly or kFileAttributeNormal; 0 when it stays as it is). Bits the drive
// cannot keep are refused with STATUS_PRIVILEGE_NOT_HELD: set-id and sticky
// bits, execute bits of a file, removing the owner's read bit, and the
// owner's write and search bits of a folder. Group and other bits are taken and not kept
// (tar and cp -p, run as root, set 0644 and 0755).
volume::Outcome<std::uint32_t> attributes_for_mode(const volume::FileInfo& info, mode_t mode);

// Volume time -> Unix time; 0 (unknown) and times before 1970 give the epoch.
timespec unix_time_of(std::uint64_t file_time);
// Unix time -> volume time (saturating); never 0 for a time at or after 1601.
std::uint64_t file_time_of(const timespec& time);

}  // namespace platform::fuse
