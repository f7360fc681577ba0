#pragma once
// The share modes of open stream files, across every job of the host: an
// open names what it does (read, write) and what it lets other opens of the
// same file do; an open that a holder forbids, or that forbids what a holder
// does, is refused as "in use".

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace hostsim::fileserver {

// Share modes of the open request.
inline constexpr std::uint16_t kShareAll = 0;      // others may read and write
inline constexpr std::uint16_t kShareWriters = 1;  // others may write, not read
inline constexpr std::uint16_t kShareReaders = 2;  // others may read, not write
inline constexpr std::uint16_t kShareNone = 3;     // others may do neither

// A file on disk (device and inode), whatever path reached it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

struct ShareClaim {
    bool reads = false;
    bool writes = false;
    std::uint16_t share = kShareAll;
};

class ShareTable {
public:
    // Records an open of `file` unless it conflicts with one already
    // recorded; the answer identifies the record for release().
    std::optional<std::uint64_t> acquire(const FileIdentity& file, const ShareClaim& claim);
    void release(std::uint64_t id);

private:
    struct Holder {
        FileIdentity file;
        ShareClaim claim;
    };
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Holder> holders_;
};

// The host's table: stream files are shared by every job of the process.
ShareTable& share_table();

// Whether `share` is a share mode the open request can carry.
bool valid_share_mode(std::uint16_t share);

}  // namespace hostsim::fileserver
