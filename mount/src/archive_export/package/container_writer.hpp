#pragma once
// Writes the package's ZIP container: `objects.savf` streamed from a save
// file, then `manifest.json`, the central directory and the end records, in
// the one layout the reader accepts. Both entries are stored, dated
// 1980-01-01 00:00:00; `objects.savf` always carries the ZIP64 sizes (its
// local 32-bit size fields hold 0xFFFFFFFF), the ZIP64 end records appear only
// when the directory's offset or size needs them. The CRC-32 is written into
// the local header once the entry is complete; no data descriptor is used.

#include "base/error.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace voduzo::archive_export::package {

struct ContainerWritten {
    std::uint64_t package_bytes = 0;
    std::uint64_t archive_bytes = 0;
};

// Writes the container at offset 0 of `out_fd` (an empty file), copying
// exactly `archive_bytes` bytes of `archive_fd` from its offset 0 in chunks
// of 64 KiB. The cancel flag is looked at before each chunk ("Export
// cancelled"). A save file shorter than `archive_bytes` is an error, as is one
// longer ("Archive exceeds its verified length").
base::Result<ContainerWritten> write_container(int out_fd, int archive_fd, std::uint64_t archive_bytes,
                                               std::string_view manifest, const std::atomic<bool>& cancel);

// The container's two fixed-size pieces around the save file's bytes: the
// local header of `objects.savf` (at offset 0; its CRC-32 is rewritten once
// the bytes are complete), and everything after the bytes: the manifest's
// local header and bytes, the central directory and the end records.
std::string archive_local_header(std::uint64_t archive_bytes, std::uint32_t archive_crc);
std::string container_tail(std::uint64_t archive_bytes, std::uint32_t archive_crc, std::string_view manifest);

}  // namespace voduzo::archive_export::package
