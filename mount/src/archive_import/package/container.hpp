#pragma once
// The package container check: a save package is accepted only in the exact
// shape its writer produces. The end records are validated from the end of
// the file inward before any entry is read, then the two directory entries
// and their extents. Every refusal carries the text the user sees.

#include "base/error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace voduzo::archive_import::package {

// Where the end records put the central directory.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One checked entry: its local header, its data and their end.
struct EntryExtent {
    std::string name;
    std::uint64_t header_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

struct Container {
    DirectoryPlace directory;
    EntryExtent archive;   // objects.savf
    EntryExtent manifest;  // manifest.json
};

// The end-record rules: finds the end record (its comment reaching exactly to
// the end of the file), the ZIP64 records when the end record defers to them,
// and checks the entry count, the directory's bound and place, and that the
// file starts with a local header.
base::Result<DirectoryPlace> locate_central_directory(int fd);

// The end-record rules, then the directory: exactly two distinct entries,
// `objects.savf` and `manifest.json`, stored, unencrypted, regular files,
// their data inside the file before the directory and not overlapping.
base::Result<Container> check_container(int fd);

// Reads one entry's data in chunks of 64 KiB, handing each to `sink`, and
// checks its CRC-32 at the end ("Invalid checksum"). `before_chunk` is asked
// before every chunk and may stop the read with an error.
base::Result<void> read_entry(int fd, const EntryExtent& entry,
                              const std::function<base::Result<void>(std::span<const char>)>& sink,
                              const std::function<base::Result<void>()>& before_chunk = {});

}  // namespace voduzo::archive_import::package
