/*
 * Builds a two-entry ZIP container around a save file's bytes and writes it at explicit offsets.
 * write_container puts down a local header with a zero CRC, copies the archive while summing it,
 * patches the CRC into the header, then appends what container_tail builds. The tail computes its
 * offsets from the announced archive length, not from the file, so the copied length must match it
 * exactly before the tail is written.
 */
#include "mount/src/archive_export/package/container_writer.hpp"

#include "mount/src/archive_export/package/format.hpp"


#include <cerrno>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace voduzo::archive_export::package {

namespace fmt = voduzo::package;

namespace {

constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::uint16_t kMadeBy = (3u << 8) | 45;            // Unix, 4.5
constexpr std::uint32_t kRegularFile = 0100644u << 16;        // -rw-r--r--
// The marker value itself also saturates, since a 32-bit field holding 0xFFFFFFFF tells a reader
// to look in the ZIP64 data. 4294967294 is kept as it is; 4294967295 and 5000000000 both become
// the marker.
constexpr std::uint32_t saturate(std::uint64_t v) { return v >= kSaturated ? kSaturated : static_cast<std::uint32_t>(v); }

// ZIP fields are little-endian, so the low byte goes first: 0x1234 is written as 34 12. The wider
// writers build on this one and keep the order on any host.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

// Describes one entry for both its local and its central header, which must agree. `name` is a
// view, so its text must outlive the record. With `zip64_sizes` off, the size must fit 32 bits,
// because the local header narrows it; the manifest limit in write_container ensures that for the
// manifest.
struct EntryRecord {
    std::string_view name;
    std::uint16_t version_needed = 10;
    bool zip64_sizes = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

std::string local_header(const EntryRecord& e) {
    std::string out;
    put_u32(out, fmt::kLocalHeaderSignature);
    put_u16(out, e.version_needed);
    put_u16(out, 0);  // flags
    put_u16(out, 0);  // stored
    put_u16(out, fmt::kDosTime);
    put_u16(out, fmt::kDosDate);
    put_u32(out, e.crc);
    if (e.zip64_sizes) {
        put_u32(out, kSaturated);
        put_u32(out, kSaturated);
    } else {
        put_u32(out, static_cast<std::uint32_t>(e.size));
        put_u32(out, static_cast<std::uint32_t>(e.size));
    }
    put_u16(out, static_cast<std::uint16_t>(e.name.size()));
    // The extra field takes 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes. They are
    // equal because stored entries are not compressed. The header is thus 30 bytes plus the name
    // plus these 20, whatever the size and CRC are.
    put_u16(out, e.zip64_sizes ? 20 : 0);
    out.append(e.name);
    if (e.zip64_sizes) {
        put_u16(out, fmt::kZip64ExtraId);
        put_u16(out, 16);
        put_u64(out, e.size);
        put_u64(out, e.size);
    }
    return out;
}

void append_central_header(std::string& out, const EntryRecord& e) {
    // Uses the same threshold as saturate, so the 64-bit offset is present exactly when the 32-bit
    // offset field holds the marker.
    const bool offset64 = e.offset >= kSaturated;
    std::string extra;
    if (e.zip64_sizes) {
        put_u64(extra, e.size);
        put_u64(extra, e.size);
    }
    if (offset64) put_u64(extra, e.offset);
    put_u32(out, fmt::kCentralHeaderSignature);
    put_u16(out, kMadeBy);
    put_u16(out, e.version_needed);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, fmt::kDosTime);
    put_u16(out, fmt::kDosDate);
    put_u32(out, e.crc);
    // A ZIP64 field holds exactly the values whose 32-bit fields say
    // 0xFFFFFFFF, in its fixed order (sizes, then the offset): an entry that
    // carries its sizes there says so in both size fields, whatever they are.
    const std::uint32_t size32 = e.zip64_sizes ? kSaturated : saturate(e.size);
    put_u32(out, size32);
    put_u32(out, size32);
    put_u16(out, static_cast<std::uint16_t>(e.name.size()));
    // The 4 added bytes are the field's own id and length. An entry with ZIP64 sizes and a small
    // offset has 16 bytes of values and declares 20; one with only a large offset has 8 and
    // declares 12.
    put_u16(out, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    put_u16(out, 0);  // comment
    put_u16(out, 0);  // disk
    put_u16(out, 0);  // internal attributes
    put_u32(out, kRegularFile);
    put_u32(out, saturate(e.offset));
    out.append(e.name);
    if (!extra.empty()) {
        put_u16(out, fmt::kZip64ExtraId);
        put_u16(out, static_cast<std::uint16_t>(extra.size()));
        out.append(extra);
    }
}

// May return fewer bytes than asked for, and 0 at the end of the file; the caller loops. A read
// interrupted by a signal is repeated.
base::Result<std::size_t> read_some_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
    }
}

}  // namespace

std::string archive_local_header(std::uint64_t archive_bytes, std::uint32_t archive_crc) {
    return local_header(EntryRecord{
        .name = fmt::kArchiveEntry, .version_needed = 45, .zip64_sizes = true, .crc = archive_crc, .size = archive_bytes});
}

std::string container_tail(std::uint64_t archive_bytes, std::uint32_t archive_crc, std::string_view manifest) {
    const EntryRecord archive{
        .name = fmt::kArchiveEntry, .version_needed = 45, .zip64_sizes = true, .crc = archive_crc, .size = archive_bytes};
    // The header is rebuilt only for its length, which gives the offset of the manifest's local
    // header. With a 12-byte entry name it is 62 bytes, so a 1000-byte archive puts the manifest
    // entry at 1062.
    const std::uint64_t position = archive_local_header(archive_bytes, archive_crc).size() + archive_bytes;
    fmt::Crc32 manifest_crc;
    manifest_crc.update(manifest.data(), manifest.size());
    EntryRecord manifest_entry{
        .name = fmt::kManifestEntry, .crc = manifest_crc.value(), .size = manifest.size(), .offset = position};
    std::string tail = local_header(manifest_entry);
    tail.append(manifest);
    // Must be taken before the directory is appended, while the tail ends right after the manifest
    // bytes.
    const std::uint64_t directory_offset = position + tail.size();
    std::string directory;
    append_central_header(directory, archive);
    append_central_header(directory, manifest_entry);
    const std::uint64_t directory_size = directory.size();
    tail.append(directory);
    const bool zip64 = directory_offset >= kSaturated || directory_size >= kSaturated;
    if (zip64) {
        const std::uint64_t record_offset = directory_offset + directory_size;
        put_u32(tail, fmt::kZip64EndSignature);
        // This size field leaves out the signature and itself, 4 + 8 bytes: the 56-byte record
        // declares 44.
        put_u64(tail, fmt::kZip64EndSize - 12);
        put_u16(tail, kMadeBy);
        put_u16(tail, 45);
        put_u32(tail, 0);
        put_u32(tail, 0);
        put_u64(tail, 2);
        put_u64(tail, 2);
        put_u64(tail, directory_size);
        put_u64(tail, directory_offset);
        put_u32(tail, fmt::kZip64LocatorSignature);
        put_u32(tail, 0);
        // The locator needs the absolute position of the ZIP64 end record, which starts directly
        // behind the directory.
        put_u64(tail, record_offset);
        put_u32(tail, 1);
    }
    put_u32(tail, fmt::kEndSignature);
    put_u16(tail, 0);
    put_u16(tail, 0);
    put_u16(tail, 2);
    put_u16(tail, 2);
    put_u32(tail, saturate(directory_size));
    put_u32(tail, saturate(directory_offset));
    put_u16(tail, 0);
    return tail;
}

// Reads and writes use explicit offsets, so the file positions of both descriptors play no part.
// An error return leaves the bytes written so far in `out_fd`.
base::Result<ContainerWritten> write_container(int out_fd, int archive_fd, std::uint64_t archive_bytes,
                                               std::string_view manifest, const std::atomic<bool>& cancel) {
    if (manifest.size() > fmt::kMaxManifestBytes) return std::unexpected(base::text_error("Manifest exceeds 8 MiB"));
    std::uint64_t position = 0;
    const std::string first = archive_local_header(archive_bytes, 0);
    if (auto w = fmt::write_all_at(out_fd, first.data(), first.size(), position); !w) return std::unexpected(w.error());
    position += first.size();

    std::vector<char> buffer(fmt::kChunkBytes);
    fmt::Crc32 crc;
    std::uint64_t copied = 0;
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) return std::unexpected(base::text_error("Export cancelled"));
        auto n = read_some_at(archive_fd, buffer.data(), buffer.size(), copied);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // The loop reads on to the end of the file so that surplus bytes are noticed. `copied`
        // never passes `archive_bytes`, so the subtraction cannot wrap, and a chunk that goes too
        // far is refused before it is written.
        if (*n > archive_bytes - copied) return std::unexpected(base::text_error("Archive exceeds its verified length"));
        crc.update(buffer.data(), *n);
        if (auto w = fmt::write_all_at(out_fd, buffer.data(), *n, position); !w) return std::unexpected(w.error());
        copied += *n;
        position += *n;
    }
    if (copied != archive_bytes) return std::unexpected(base::text_error("Local SAVF read-back failed"));
    // The CRC-32 goes into the local header once the bytes are complete.
    std::string crc_field;
    put_u32(crc_field, crc.value());
    // The CRC field follows the signature (4 bytes) and five 2-byte fields, hence offset 14. The
    // zero written at first has the same width, so nothing else moves.
    if (auto w = fmt::write_all_at(out_fd, crc_field.data(), crc_field.size(), 14); !w) return std::unexpected(w.error());
    const std::string tail = container_tail(archive_bytes, crc.value(), manifest);
    if (auto w = fmt::write_all_at(out_fd, tail.data(), tail.size(), position); !w) return std::unexpected(w.error());
    position += tail.size();
    return ContainerWritten{.package_bytes = position, .archive_bytes = copied};
}

}  // namespace voduzo::archive_export::package
