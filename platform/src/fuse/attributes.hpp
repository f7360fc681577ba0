#pragma once
// Volume file information as the kernel's attributes: the mounting user owns
// everything, directories 0700 and files 0600, and times move between the
// volume's 100-nanosecond units since 1601 and Unix time.

#include "platform/src/fuse/node_table.hpp"
#include "platform/src/volume/records.hpp"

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

// Volume time -> Unix time; 0 (unknown) and times before 1970 give the epoch.
timespec unix_time_of(std::uint64_t file_time);
// Unix time -> volume time (saturating); never 0 for a time at or after 1601.
std::uint64_t file_time_of(const timespec& time);

}  // namespace platform::fuse
