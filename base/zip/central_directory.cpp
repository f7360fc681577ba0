/*
 * Decodes ZIP directory records from byte spans and, in read_directory, walks a whole archive
 * through a file descriptor. That walk goes from the file's tail to the end record, through the
 * ZIP64 locator and record when a field defers to them, and then to the central headers, decoded
 * one by one from a single buffer. The parsers report offsets relative to the bytes they were
 * given, so read_directory rebuilds their errors with file offsets. The first failure ends the
 * walk and no partial list is returned.
 */
#include "base/zip/central_directory.hpp"

#include <unistd.h>

#include <cerrno>

namespace base::zip {

namespace {

// Fixed-layout records: every field lies inside a span whose length was
// checked first, so the loads cannot fail.
std::uint16_t u16_at(ByteSpan b, std::size_t at) { return *load_u16_le_at(b, at); }
std::uint32_t u32_at(ByteSpan b, std::size_t at) { return *load_u32_le_at(b, at); }
std::uint64_t u64_at(ByteSpan b, std::size_t at) { return *load_u64_le_at(b, at); }

ZipError zip_error(ZipErrorKind kind, std::uint64_t offset) { return ZipError{kind, offset}; }

}  // namespace

std::string ZipError::message() const {
    const char* what = "";
    switch (kind) {
        case ZipErrorKind::NoEndRecord:
            what = "no ZIP end record reaching the end of the file";
            break;
        case ZipErrorKind::Truncated:
            what = "truncated ZIP record";
            break;
        case ZipErrorKind::BadSignature:
            what = "ZIP record without its signature";
            break;
        case ZipErrorKind::Zip64FieldShort:
            what = "ZIP64 extra field too short";
            break;
        case ZipErrorKind::Unreadable:
            what = "ZIP file unreadable";
            break;
        case ZipErrorKind::OverBound:
            what = "ZIP directory larger than allowed";
            break;
    }
    return std::string(what) + " at offset " + std::to_string(offset);
}

ZipResult<EndRecord> find_end_record(ByteSpan tail, std::uint64_t file_size) {
    // A tail longer than the file would make the offset subtraction below wrap around.
    if (tail.size() < kEndSize || tail.size() > file_size) {
        return std::unexpected(zip_error(ZipErrorKind::NoEndRecord, file_size));
    }
    // Starts at the last position where a whole end record still fits and counts down to 0
    // inclusive. The decrement happens inside the test because pos is unsigned: a 22-byte tail
    // starts at 1 and tries position 0 once.
    for (std::size_t pos = tail.size() - kEndSize + 1; pos-- > 0;) {
        // The signature bytes can also occur inside a comment, so the declared comment length must
        // equal what follows the record. In a 1000-byte tail with a 10-byte comment the record is
        // at 968, and 1000 - 968 - 22 = 10.
        if (u32_at(tail, pos) != kEndSignature || u16_at(tail, pos + 20) != tail.size() - pos - kEndSize) continue;
        // Turns the position in the tail into one in the file: for a 100000-byte file the tail is
        // 65557 bytes long and begins at 34443, so position 0 maps to 34443.
        return EndRecord{.offset = file_size - tail.size() + pos,
                         .disk = u16_at(tail, pos + 4),
                         .directory_disk = u16_at(tail, pos + 6),
                         .entries_here = u16_at(tail, pos + 8),
                         .entries_total = u16_at(tail, pos + 10),
                         .directory_size = u32_at(tail, pos + 12),
                         .directory_offset = u32_at(tail, pos + 16),
                         .comment_length = u16_at(tail, pos + 20)};
    }
    return std::unexpected(zip_error(ZipErrorKind::NoEndRecord, file_size));
}

ZipResult<Zip64Locator> parse_zip64_locator(ByteSpan bytes) {
    if (bytes.size() < kZip64LocatorSize) return std::unexpected(zip_error(ZipErrorKind::Truncated, 0));
    if (u32_at(bytes, 0) != kZip64LocatorSignature) return std::unexpected(zip_error(ZipErrorKind::BadSignature, 0));
    return Zip64Locator{
        .record_disk = u32_at(bytes, 4), .record_offset = u64_at(bytes, 8), .total_disks = u32_at(bytes, 16)};
}

ZipResult<Zip64EndRecord> parse_zip64_end_record(ByteSpan bytes) {
    if (bytes.size() < kZip64EndSize) return std::unexpected(zip_error(ZipErrorKind::Truncated, 0));
    if (u32_at(bytes, 0) != kZip64EndSignature) return std::unexpected(zip_error(ZipErrorKind::BadSignature, 0));
    return Zip64EndRecord{.record_size = u64_at(bytes, 4),
                          .made_by = u16_at(bytes, 12),
                          .version_needed = u16_at(bytes, 14),
                          .disk = u32_at(bytes, 16),
                          .directory_disk = u32_at(bytes, 20),
                          .entries_here = u64_at(bytes, 24),
                          .entries_total = u64_at(bytes, 32),
                          .directory_size = u64_at(bytes, 40),
                          .directory_offset = u64_at(bytes, 48)};
}

ZipResult<CentralEntry> read_central_entry(ByteReader& reader) {
    const std::size_t start = reader.position();
    // Peeking leaves the reader where it was, so every error return below keeps its position; only
    // the skip at the end moves it.
    const auto header = reader.peek_bytes(kCentralHeaderSize);
    if (!header) return std::unexpected(zip_error(ZipErrorKind::Truncated, start));
    const ByteSpan h = *header;
    if (u32_at(h, 0) != kCentralHeaderSignature) return std::unexpected(zip_error(ZipErrorKind::BadSignature, start));
    const std::size_t name_length = u16_at(h, 28);
    const std::size_t extra_length = u16_at(h, 30);
    const std::size_t comment_length = u16_at(h, 32);
    // The three lengths are known only now, so the full extent is checked in a second step. A
    // 9-byte name with a 28-byte extra area and no comment needs 46 + 9 + 28 = 83 bytes.
    const auto whole = reader.peek_bytes(kCentralHeaderSize + name_length + extra_length + comment_length);
    if (!whole) return std::unexpected(zip_error(ZipErrorKind::Truncated, start));
    CentralEntry e{.made_by = u16_at(h, 4),
                   .version_needed = u16_at(h, 6),
                   .flags = u16_at(h, 8),
                   .method = u16_at(h, 10),
                   .mod_time = u16_at(h, 12),
                   .mod_date = u16_at(h, 14),
                   .crc = u32_at(h, 16),
                   .compressed_size = u32_at(h, 20),
                   .size = u32_at(h, 24),
                   .disk_start = u16_at(h, 34),
                   .internal_attributes = u16_at(h, 36),
                   .external_attributes = u32_at(h, 38),
                   .local_header_offset = u32_at(h, 42)};
    e.name = std::string(as_chars(whole->subspan(kCentralHeaderSize, name_length)));

    // Taken before the loop, which overwrites these same fields with their 64-bit values.
    const bool deferred =
        e.size == kDeferred32 || e.compressed_size == kDeferred32 || e.local_header_offset == kDeferred32;
    ByteReader extra(whole->subspan(kCentralHeaderSize + name_length, extra_length));
    // Four bytes hold an id and a length, so the two reads below cannot fail.
    while (extra.remaining() >= 4) {
        const std::uint16_t id = *extra.read_u16_le();
        const std::uint16_t length = *extra.read_u16_le();
        auto body = extra.read_bytes(length);
        // The declared length runs past the extra area. The entry is still returned, with the
        // values found so far and the flag cleared.
        if (!body) {
            e.extra_exact = false;
            break;
        }
        // The body has already been consumed, so the next pass starts at the following field.
        if (id != kZip64ExtraId) continue;
        ++e.zip64_fields;
        ByteReader values(*body);
        // The body holds values only for the deferred fields, packed in this order. If size is 100
        // and only the compressed size is all ones, the first eight bytes are the compressed size.
        // Reordering the list would assign values to the wrong fields.
        for (std::uint64_t* field : {&e.size, &e.compressed_size, &e.local_header_offset}) {
            if (*field != kDeferred32) continue;
            auto value = values.read_u64_le();
            if (!value) return std::unexpected(zip_error(ZipErrorKind::Zip64FieldShort, start));
            *field = *value;
        }
    }
    // One to three bytes left over are too few for another field header, so the area was not
    // filled exactly.
    if (e.extra_exact && !extra.empty()) e.extra_exact = false;
    e.zip64_missing = deferred && e.zip64_fields == 0;
    (void)reader.skip(whole->size());
    return e;
}

// Needs only the fixed part; name and extra bytes are not looked at beyond their lengths. The
// modification time and date at bytes 10 to 13 are not kept.
ZipResult<LocalHeader> parse_local_header(ByteSpan bytes) {
    if (bytes.size() < kLocalHeaderSize) return std::unexpected(zip_error(ZipErrorKind::Truncated, 0));
    if (u32_at(bytes, 0) != kLocalHeaderSignature) return std::unexpected(zip_error(ZipErrorKind::BadSignature, 0));
    return LocalHeader{.version_needed = u16_at(bytes, 4),
                       .flags = u16_at(bytes, 6),
                       .method = u16_at(bytes, 8),
                       .crc = u32_at(bytes, 14),
                       .compressed_size = u32_at(bytes, 18),
                       .size = u32_at(bytes, 22),
                       .name_length = u16_at(bytes, 26),
                       .extra_length = u16_at(bytes, 28)};
}

bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(offset));
        // A signal interrupted the call before any byte was read, so the same read is tried again.
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before n bytes were read; errno is set only for a negative
        // result.
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

ZipResult<std::vector<CentralEntry>> read_directory(int fd, std::uint64_t file_size, const DirectoryBounds& bounds) {
    if (file_size < kEndSize) return std::unexpected(zip_error(ZipErrorKind::NoEndRecord, file_size));
    std::vector<std::uint8_t> tail(end_search_length(file_size));
    if (!read_at(fd, file_size - tail.size(), tail.data(), tail.size()))
        return std::unexpected(zip_error(ZipErrorKind::Unreadable, file_size - tail.size()));
    auto end = find_end_record(tail, file_size);
    if (!end) return std::unexpected(end.error());
    std::uint64_t count = end->entries_total;
    std::uint64_t size = end->directory_size;
    std::uint64_t offset = end->directory_offset;
    // One deferring field is enough to take all three values from the ZIP64 record, including
    // those that fitted the end record.
    if (end->defers_to_zip64()) {
        std::uint8_t locator_bytes[kZip64LocatorSize];
        // Without this check the subtraction below would wrap for an end record in the first 20
        // bytes of the file.
        if (end->offset < kZip64LocatorSize) return std::unexpected(zip_error(ZipErrorKind::Truncated, end->offset));
        if (!read_at(fd, end->offset - kZip64LocatorSize, locator_bytes, sizeof locator_bytes))
            return std::unexpected(zip_error(ZipErrorKind::Unreadable, end->offset - kZip64LocatorSize));
        auto locator = parse_zip64_locator(locator_bytes);
        // The parser saw only the 20-byte buffer and reports offset 0, so the locator's place in
        // the file is put in instead.
        if (!locator) return std::unexpected(ZipError{locator.error().kind, end->offset - kZip64LocatorSize});
        std::uint8_t record_bytes[kZip64EndSize];
        if (!within(file_size, locator->record_offset, kZip64EndSize))
            return std::unexpected(zip_error(ZipErrorKind::Truncated, locator->record_offset));
        if (!read_at(fd, locator->record_offset, record_bytes, sizeof record_bytes))
            return std::unexpected(zip_error(ZipErrorKind::Unreadable, locator->record_offset));
        auto record = parse_zip64_end_record(record_bytes);
        if (!record) return std::unexpected(ZipError{record.error().kind, locator->record_offset});
        count = record->entries_total;
        size = record->directory_size;
        offset = record->directory_offset;
    }
    // Both numbers come from the file, so they are compared with the caller's bounds before they
    // size the two allocations below.
    if (count > bounds.max_entries || size > bounds.max_bytes) return std::unexpected(zip_error(ZipErrorKind::OverBound, offset));
    if (!within(file_size, offset, size)) return std::unexpected(zip_error(ZipErrorKind::Truncated, offset));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!read_at(fd, offset, bytes.data(), bytes.size())) return std::unexpected(zip_error(ZipErrorKind::Unreadable, offset));
    std::vector<CentralEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    ByteReader reader(bytes);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Noted before the call so that an error names the failing header's place in the file:
        // with the directory at 5000 and 83 bytes already consumed, that is 5083.
        const std::uint64_t at = offset + reader.position();
        auto entry = read_central_entry(reader);
        if (!entry) return std::unexpected(ZipError{entry.error().kind, at});
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace base::zip
