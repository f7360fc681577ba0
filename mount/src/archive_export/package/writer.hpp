#pragma once
// Turns one finished export into a save package at the path the user chose:
// the staging save file is read back against the export's evidence, packaged
// into a private temporary file beside the destination, the package is read
// back and checked entry by entry, and only then published in one rename,
// refusing when the destination changed since it was chosen.

#include "mount/src/archive_export/package/format.hpp"

#include "base/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace voduzo::archive_export::package {

// What is at the destination when it is chosen; compared again just before
// the package is published.
struct DestinationSnapshot {
    bool present = false;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t btime_sec = 0;  // creation time where the file system keeps one, else 0
    std::int64_t btime_nsec = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(const DestinationSnapshot&, const DestinationSnapshot&) = default;
};

// An absolute path naming a file, with the extension made `.savfx`, outside
// every drive of the caller's. Whether the path lies on a drive is decided
// from the kernel's mount table, links resolved; when that cannot be decided
// the path is refused. `mount_table` is the table's text (the kernel's, or
// the test file VODUZO_TEST_MOUNT_TABLE names, when empty).
base::Result<std::filesystem::path> export_destination(const std::string& path, const std::string& mount_table = {});

// The destination's state without following links: absent, or a regular
// file's size, times and identity. A directory or link is refused.
base::Result<DestinationSnapshot> destination_state(const std::filesystem::path& path);

struct PackageFile {
    std::string path;
    std::uint64_t package_bytes = 0;
    std::uint64_t archive_bytes = 0;
    std::string sha256;
};

// Writes the package. The staging save file (its path) is taken over and
// removed when the write returns, whatever the outcome; no temporary package
// is left behind on failure and an existing destination is either replaced
// as a whole or left untouched. `manifest` is the export's evidence with its
// creation time set.
base::Result<PackageFile> write_package(const std::filesystem::path& staging, const std::filesystem::path& destination,
                                        const DestinationSnapshot& captured, const voduzo::package::Manifest& manifest,
                                        const std::atomic<bool>& cancel);

// Seconds since 1970 of a system time, 0 for a time before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace voduzo::archive_export::package
