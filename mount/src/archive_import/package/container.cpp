/*
 * Judges a package by its ZIP structure, working from the end of the file inward, and streams the
 * data of the entries it accepted. check_container has locate_central_directory place the
 * directory, parses it, compares both entries with their local headers and returns their extents.
 * read_entry takes such an extent and trusts its offsets, so check_container has to come first.
 * The descriptor is borrowed from the caller and stays open, and nothing is kept between calls.
 */
#include "mount/src/archive_import/package/container.hpp"

#include "mount/src/archive_export/package/format.hpp"

#include "base/bytes.hpp"
#include "base/zip/central_directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

namespace voduzo::archive_import::package {

namespace fmt = voduzo::package;

namespace {

namespace zip = base::zip;

base::BoxedError refuse(std::string_view text) { return base::text_error(std::string(text)); }

base::ByteSpan span_of(const std::vector<char>& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

base::Result<std::uint64_t> file_length(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
    return static_cast<std::uint64_t>(st.st_size);
}

base::Result<std::vector<char>> read_at(int fd, std::size_t size, std::uint64_t offset) {
    std::vector<char> out(size);
    if (auto r = fmt::read_exact_at(fd, out.data(), size, offset); !r) return std::unexpected(r.error());
    return out;
}

// Parses the two directory entries; nullopt when the bytes are not exactly
// two well-formed central headers: on disk 0, their extra areas filled
// exactly by their fields, one ZIP64 field at most and one wherever a value
// defers to it, with distinct names.
std::optional<std::vector<zip::CentralEntry>> parse_directory(const std::vector<char>& dir) {
    // The loop runs until the directory's bytes are used up, not until a count is reached: a third
    // entry, or stray bytes after the second, gives nullopt even though the end record claimed
    // two.
    std::vector<zip::CentralEntry> entries;
    base::ByteReader reader(span_of(dir));
    while (!reader.empty()) {
        if (entries.size() == 2) return std::nullopt;
        auto e = zip::read_central_entry(reader);
        if (!e || e->disk_start != 0 || !e->extra_exact || e->zip64_fields > 1 || e->zip64_missing) return std::nullopt;
        entries.push_back(std::move(*e));
    }
    if (entries.size() != 2 || entries[0].name == entries[1].name) return std::nullopt;
    return entries;
}

}  // namespace

base::Result<DirectoryPlace> locate_central_directory(int fd) {
    auto length = file_length(fd);
    if (!length) return std::unexpected(length.error());
    constexpr std::string_view kNoEnd = "Missing ZIP end record or trailing package data";
    // A file shorter than the fixed part of an end record cannot hold one; it gets the same text
    // as a file in which none is found.
    if (*length < zip::kEndSize) return std::unexpected(refuse(kNoEnd));
    const std::size_t tail_len = zip::end_search_length(*length);
    auto tail = read_at(fd, tail_len, *length - tail_len);
    if (!tail) return std::unexpected(tail.error());
    auto end = zip::find_end_record(span_of(*tail), *length);
    if (!end) return std::unexpected(refuse(kNoEnd));
    if (end->disk != 0 || end->directory_disk != 0)
        return std::unexpected(refuse("Split ZIP packages are unsupported"));
    std::uint64_t entries_total = end->entries_total;
    std::uint64_t dir_size = end->directory_size;
    std::uint64_t dir_offset = end->directory_offset;
    std::uint64_t records_start = end->offset;
    // When the end record defers, the ZIP64 record replaces the count, size and offset, and also
    // the point where the end records begin. The order on disk is then directory, ZIP64 record,
    // locator, end record.
    if (end->defers_to_zip64()) {
        if (end->offset < zip::kZip64LocatorSize) return std::unexpected(refuse("Missing ZIP64 locator"));
        const std::uint64_t locator_offset = end->offset - zip::kZip64LocatorSize;
        auto locator_bytes = read_at(fd, zip::kZip64LocatorSize, locator_offset);
        if (!locator_bytes) return std::unexpected(locator_bytes.error());
        auto locator = zip::parse_zip64_locator(span_of(*locator_bytes));
        if (!locator || locator->record_disk != 0 || locator->total_disks != 1) {
            return std::unexpected(refuse("Invalid ZIP64 locator"));
        }
        const std::uint64_t record_offset = locator->record_offset;
        // The first test keeps the sum from wrapping. The record must then end exactly at the
        // locator: with its 56 bytes, a locator at 1056 requires a record at 1000.
        if (record_offset > std::numeric_limits<std::uint64_t>::max() - zip::kZip64EndSize ||
            record_offset + zip::kZip64EndSize != locator_offset) {
            return std::unexpected(refuse("Unsupported ZIP64 end-record extent"));
        }
        auto record_bytes = read_at(fd, zip::kZip64EndSize, record_offset);
        if (!record_bytes) return std::unexpected(record_bytes.error());
        auto record = zip::parse_zip64_end_record(span_of(*record_bytes));
        // The stored record size leaves out the 12 bytes of the signature and of the size field
        // itself, hence 44 for a 56-byte record; a larger value would announce extension data.
        if (!record || record->record_size != zip::kZip64EndSize - 12 || record->disk != 0 ||
            record->directory_disk != 0 || record->entries_here != record->entries_total) {
            return std::unexpected(refuse("Invalid ZIP64 end record"));
        }
        entries_total = record->entries_total;
        dir_size = record->directory_size;
        dir_offset = record->directory_offset;
        records_start = record_offset;
    } else if (end->entries_here != end->entries_total) {
        return std::unexpected(refuse("Invalid ZIP entry count"));
    }
    // The directory must end exactly where the end records start: offset 900 and size 100 fit a
    // start of 1000 and no other. The limit is tested before the sum so that the sum cannot wrap,
    // and the size bound also limits the buffer check_container allocates.
    if (entries_total != 2 || dir_size > fmt::kMaxDirectoryBytes ||
        dir_offset > std::numeric_limits<std::uint64_t>::max() - dir_size || dir_offset + dir_size != records_start) {
        return std::unexpected(refuse("Package requires exactly two bounded ZIP entries"));
    }
    std::vector<char> first(4);
    if (auto r = fmt::read_exact_at(fd, first.data(), first.size(), 0); !r) return std::unexpected(r.error());
    if (base::load_u32_le_at(span_of(first), 0) != zip::kLocalHeaderSignature) {
        return std::unexpected(refuse("Package cannot contain a prefixed executable"));
    }
    return DirectoryPlace{.offset = dir_offset, .size = dir_size};
}

base::Result<Container> check_container(int fd) {
    auto place = locate_central_directory(fd);
    if (!place) return std::unexpected(place.error());
    auto dir = read_at(fd, static_cast<std::size_t>(place->size), place->offset);
    if (!dir) return std::unexpected(dir.error());
    auto entries = parse_directory(*dir);
    if (!entries) return std::unexpected(refuse("Invalid package directory"));
    std::vector<EntryExtent> extents;
    for (const auto& e : *entries) {
        // The attributes hold a Unix mode in their upper 16 bits when the high byte of made_by is
        // 3 (Unix). A symlink with mode 0xA1FF gives 0xA000 once masked with 0xF000.
        const bool symlink = (e.made_by >> 8) == 3 && ((e.external_attributes >> 16) & 0xF000) == 0xA000;
        const bool directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        // Flag bits 0 and 6 mark encryption. Method 0 is stored data, so both sizes must agree,
        // and size can serve below as the length on disk.
        if ((e.name != fmt::kArchiveEntry && e.name != fmt::kManifestEntry) || e.method != 0 ||
            (e.flags & 0x0041) != 0 || symlink || directory || e.compressed_size != e.size) {
            return std::unexpected(refuse("Unexpected ZIP name, encryption, compression or entry type"));
        }
        // The local header gives where the data start; its name must be the
        // directory's.
        const std::uint64_t header_offset = e.local_header_offset;
        if (!zip::within(place->offset, header_offset, zip::kLocalHeaderSize)) {
            return std::unexpected(refuse("ZIP entry overlaps the directory"));
        }
        auto local_bytes = read_at(fd, zip::kLocalHeaderSize, header_offset);
        if (!local_bytes) return std::unexpected(local_bytes.error());
        auto local = zip::parse_local_header(span_of(*local_bytes));
        if (!local) return std::unexpected(refuse("Invalid package directory"));
        // The local header's own name and extra lengths decide where the data start, as its extra
        // area may differ from the directory's. A header at 0 with a 12-byte name and no extra
        // area puts the data at 30 + 12 = 42.
        const std::uint64_t data_offset = local->data_offset(header_offset);
        if (data_offset > place->offset) return std::unexpected(refuse("ZIP entry overlaps the directory"));
        auto local_name = read_at(fd, local->name_length, header_offset + zip::kLocalHeaderSize);
        if (!local_name) return std::unexpected(local_name.error());
        if (std::string_view(local_name->data(), local_name->size()) != e.name) {
            return std::unexpected(refuse("Invalid package directory"));
        }
        // This must precede the sum below, which could otherwise wrap to a small value and pass as
        // lying before the directory.
        if (data_offset > std::numeric_limits<std::uint64_t>::max() - e.size) {
            return std::unexpected(refuse("ZIP extent overflow"));
        }
        if (data_offset + e.size > place->offset) {
            return std::unexpected(refuse("ZIP entry overlaps the directory"));
        }
        extents.push_back(EntryExtent{
            .name = e.name, .header_offset = header_offset, .data_offset = data_offset, .size = e.size, .crc = e.crc});
    }
    // The entries may stand in either order in the file; sorting by header offset lets one
    // comparison decide whether they overlap.
    std::sort(extents.begin(), extents.end(),
              [](const EntryExtent& a, const EntryExtent& b) { return a.header_offset < b.header_offset; });
    std::vector<std::string> names{extents[0].name, extents[1].name};
    std::sort(names.begin(), names.end());
    // In sorted order the manifest's name comes before the archive's. The first entry's data may
    // end where the second header begins but not beyond: data at 42 of size 500 allow a second
    // header from 542 on.
    if (names[0] != fmt::kManifestEntry || names[1] != fmt::kArchiveEntry ||
        extents[0].data_offset + extents[0].size > extents[1].header_offset) {
        return std::unexpected(refuse("Duplicate or overlapping package entries"));
    }
    Container container{.directory = *place};
    // std::move is just a cast here, so the name is still intact when the condition picks the
    // target.
    for (auto& extent : extents) {
        (extent.name == fmt::kArchiveEntry ? container.archive : container.manifest) = std::move(extent);
    }
    return container;
}

base::Result<void> read_entry(int fd, const EntryExtent& entry,
                              const std::function<base::Result<void>(std::span<const char>)>& sink,
                              const std::function<base::Result<void>()>& before_chunk) {
    // An empty entry gets an empty buffer and skips the loop, but its checksum is still compared.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, fmt::kChunkBytes)));
    fmt::Crc32 crc;
    std::uint64_t done = 0;
    while (done < entry.size) {
        if (before_chunk) {
            if (auto r = before_chunk(); !r) return r;
        }
        // The last chunk is what remains: with 64 KiB chunks, 150000 bytes arrive as 65536, 65536
        // and 18928.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - done, buffer.size()));
        if (auto r = fmt::read_exact_at(fd, buffer.data(), n, entry.data_offset + done); !r) return r;
        crc.update(buffer.data(), n);
        done += n;
        // The sink receives data before the checksum is known, so what it has taken counts as
        // verified only once read_entry returns success.
        if (auto r = sink(std::span<const char>(buffer.data(), n)); !r) return r;
    }
    if (crc.value() != entry.crc) return std::unexpected(refuse("Invalid checksum"));
    return {};
}

}  // namespace voduzo::archive_import::package
