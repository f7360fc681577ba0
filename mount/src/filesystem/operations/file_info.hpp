#pragma once
// File information as the volume layer reports it: the one record (attributes,
// sizes, times, index number) filled from an entry's metadata, and the
// operations that answer it for an open entry (GetFileInfo) and for a name
// before it is opened (GetSecurityByName).

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"

#include "platform/src/volume/file_system.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace voduzo::filesystem::operations {

// Time in 100-nanosecond units, and 1970-01-01 in those units since 1601.
inline constexpr std::uint64_t kFiletimeUnitsPerSecond = 10'000'000;
inline constexpr std::uint64_t kFiletimeOf1970 = 11'644'473'600ull * kFiletimeUnitsPerSecond;

// 100-nanosecond units since 1601-01-01 UTC for a time since 1970, every step
// saturating at 2^64-1.
std::uint64_t filetime_of(std::uint64_t modified_seconds, std::uint32_t modified_nanoseconds);

// A time the file server's change request can carry: whole seconds since 1970
// in 32 bits and the microseconds within them. Earlier or later times, and
// 1970-01-01 00:00:00 itself (0 seconds means "unchanged"), cannot be stored.
std::optional<std::pair<std::uint32_t, std::uint32_t>> host_date(std::uint64_t filetime);

// The entry's index number: SipHash-1-3 with the all-zero key over the remote
// path's bytes and one byte 0xFF. The same path gives the same number in every
// mount and run; paths that differ only in case differ.
std::uint64_t index_number_of(std::string_view remote_path);

// Directory (attribute 16) or normal file (128), never anything else; the
// allocation and file sizes are the entry's size; the four times are its
// modified time.
platform::volume::FileInfo fill_file_info(std::string_view remote_path, const EntryMetadata& metadata);

// The inverse of filetime_of: sets the modified time from 100-nanosecond
// units since 1601 (1970-01-01 for anything earlier).
void set_modified_from_filetime(EntryMetadata& metadata, std::uint64_t filetime);

platform::volume::Outcome<platform::volume::FileInfo> get_file_info(MountFileSystem& context,
                                                                    const platform::volume::FileContextRef& handle);

platform::volume::Outcome<platform::volume::EntrySecurity> get_security_by_name(MountFileSystem& context,
                                                                                std::string_view file_name);

}  // namespace voduzo::filesystem::operations
