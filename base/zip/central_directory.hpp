#pragma once
// Reading a ZIP archive's directory: the end record (found by a bounded
// back-scan whose comment must reach exactly to the end of the file), the
// ZIP64 locator and end record, central headers with their ZIP64 extra
// fields, and local headers. The functions parse bytes the caller has read
// (only `read_directory` and `read_at` read a file, by pread), so each caller
// keeps its own policy (what it accepts, its limits, the texts its users see). Every
// length is checked against the bytes given, and every place in the file is
// checked against the file's size with `within` before it is read.

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace base::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
// The end record and the longest comment it can declare.
inline constexpr std::size_t kMaxEndSearch = kEndSize + 0xFFFF;
// A 16- or 32-bit field holding all ones defers to the ZIP64 records.
inline constexpr std::uint16_t kDeferred16 = 0xFFFF;
inline constexpr std::uint32_t kDeferred32 = 0xFFFFFFFF;

enum class ZipErrorKind {
    NoEndRecord,     // no end record whose comment reaches the end of the file
    Truncated,       // a record or header longer than the bytes that hold it
    BadSignature,    // a record or header without its signature
    Zip64FieldShort,  // a ZIP64 extra field too short for the values deferred to it
    Unreadable,       // the file could not be read there (`read_directory`)
    OverBound         // more entries or directory bytes than the caller's bound (`read_directory`)
};

struct ZipError {
    ZipErrorKind kind = ZipErrorKind::NoEndRecord;
    std::uint64_t offset = 0;  // where the record was looked for (in the bytes given)

    // "truncated ZIP record at offset 46"
    std::string message() const;
    friend bool operator==(const ZipError&, const ZipError&) = default;
};

template <class T>
using ZipResult = std::expected<T, ZipError>;

// Whether [offset, offset + length) lies wholly inside a file of `file_size`
// bytes (overflow-safe).
constexpr bool within(std::uint64_t file_size, std::uint64_t offset, std::uint64_t length) {
    return offset <= file_size && length <= file_size - offset;
}

// How many bytes at the end of a file to hand `find_end_record`.
constexpr std::size_t end_search_length(std::uint64_t file_size) {
    return file_size < kMaxEndSearch ? static_cast<std::size_t>(file_size) : kMaxEndSearch;
}

// The end-of-central-directory record, with its 16- and 32-bit fields as
// they stand.
struct EndRecord {
    std::uint64_t offset = 0;  // in the file
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t entries_here = 0;
    std::uint16_t entries_total = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
    std::uint16_t comment_length = 0;

    // The total entry count, the directory's size or its offset defers to the
    // ZIP64 end record.
    constexpr bool defers_to_zip64() const {
        return entries_total == kDeferred16 || directory_size == kDeferred32 || directory_offset == kDeferred32;
    }
};

// Scans `tail`, the last `end_search_length(file_size)` bytes of a file of
// `file_size` bytes, from its end backwards for the last end record whose
// declared comment reaches exactly to the end of the file.
ZipResult<EndRecord> find_end_record(ByteSpan tail, std::uint64_t file_size);

// The ZIP64 end-record locator: `kZip64LocatorSize` bytes just before the end
// record.
struct Zip64Locator {
    std::uint32_t record_disk = 0;
    std::uint64_t record_offset = 0;
    std::uint32_t total_disks = 0;
};
ZipResult<Zip64Locator> parse_zip64_locator(ByteSpan bytes);

// The fixed `kZip64EndSize` bytes of the ZIP64 end record.
struct Zip64EndRecord {
    std::uint64_t record_size = 0;  // as declared: the bytes after this field
    std::uint16_t made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint32_t disk = 0;
    std::uint32_t directory_disk = 0;
    std::uint64_t entries_here = 0;
    std::uint64_t entries_total = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
};
ZipResult<Zip64EndRecord> parse_zip64_end_record(ByteSpan bytes);

// One central header. The size, compressed size and local-header offset that
// hold all ones are replaced, in that order, by the 64-bit values of the
// ZIP64 extra field; the facts about the extra area are kept for callers that
// accept only well-formed ones.
struct CentralEntry {
    std::string name;  // the bytes as stored
    std::uint16_t made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint16_t disk_start = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
    // ZIP64 extra fields met (each gives the values still all ones).
    std::size_t zip64_fields = 0;
    // A value holds all ones and no ZIP64 field follows to give it.
    bool zip64_missing = false;
    // The extra fields fill the extra area exactly; a field reaching past it
    // ends the walk.
    bool extra_exact = true;
};

// Reads the central header at `reader`'s position (its name, extra field and
// comment wholly inside the reader's bytes) and moves past it; on an error
// the reader does not move.
ZipResult<CentralEntry> read_central_entry(ByteReader& reader);

// The fixed `kLocalHeaderSize` bytes of a local header.
struct LocalHeader {
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;

    // Where the entry's data start, for a header at `header_offset`.
    constexpr std::uint64_t data_offset(std::uint64_t header_offset) const {
        return header_offset + kLocalHeaderSize + name_length + extra_length;
    }
};
ZipResult<LocalHeader> parse_local_header(ByteSpan bytes);

// Reads `n` bytes at `offset` of `fd` with pread (short reads resumed, the
// descriptor's offset left alone); false when the file ends first or a read
// fails (errno then says why).
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n);

// A whole archive's central headers in the directory's order, read from
// `fd` (a file of `file_size` bytes, read with pread: its offset is left
// alone) through the end record or the ZIP64 records it defers to. The
// declared entry count and the directory's size are checked against the
// bounds before the directory is read.
struct DirectoryBounds {
    std::uint64_t max_entries = 0;
    std::uint64_t max_bytes = 0;
};
ZipResult<std::vector<CentralEntry>> read_directory(int fd, std::uint64_t file_size, const DirectoryBounds& bounds);

}  // namespace base::zip
