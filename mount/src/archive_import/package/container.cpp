#include "mount/src/archive_import/package/container.hpp"

#include "mount/src/archive_export/package/format.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

namespace voduzo::archive_import::package {

namespace fmt = voduzo::package;

namespace {

constexpr std::uint32_t kSaturated = 0xFFFFFFFF;

base::BoxedError refuse(std::string_view text) { return base::text_error(std::string(text)); }

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

const unsigned char* bytes(const std::vector<char>& v) { return reinterpret_cast<const unsigned char*>(v.data()); }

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

// A central header's sizes and offset, with the ZIP64 extra field read for
// each 32-bit field that holds 0xFFFFFFFF, in the order the format fixes.
struct CentralEntry {
    std::string name;
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t header_offset = 0;
    std::uint32_t external = 0;
};

// Parses the two directory entries; nullopt when the bytes are not exactly
// two well-formed central headers.
std::optional<std::vector<CentralEntry>> parse_directory(const std::vector<char>& dir) {
    std::vector<CentralEntry> entries;
    std::size_t pos = 0;
    const auto* p = bytes(dir);
    while (pos < dir.size()) {
        if (entries.size() == 2 || dir.size() - pos < fmt::kCentralHeaderSize) return std::nullopt;
        const auto* h = p + pos;
        if (u32(h) != fmt::kCentralHeaderSignature) return std::nullopt;
        CentralEntry e;
        e.made_by = u16(h + 4);
        e.flags = u16(h + 8);
        e.method = u16(h + 10);
        e.crc = u32(h + 16);
        e.compressed = u32(h + 20);
        e.uncompressed = u32(h + 24);
        const std::size_t name_len = u16(h + 28);
        const std::size_t extra_len = u16(h + 30);
        const std::size_t comment_len = u16(h + 32);
        const std::uint16_t disk = u16(h + 34);
        e.external = u32(h + 38);
        e.header_offset = u32(h + 42);
        const std::size_t total = fmt::kCentralHeaderSize + name_len + extra_len + comment_len;
        if (dir.size() - pos < total || disk != 0) return std::nullopt;
        e.name.assign(reinterpret_cast<const char*>(h + fmt::kCentralHeaderSize), name_len);
        // The ZIP64 extra field, when a 32-bit field defers to it.
        const bool need_u = e.uncompressed == kSaturated;
        const bool need_c = e.compressed == kSaturated;
        const bool need_o = e.header_offset == kSaturated;
        const auto* x = h + fmt::kCentralHeaderSize + name_len;
        std::size_t xpos = 0;
        bool zip64_seen = false;
        while (extra_len - xpos >= 4) {
            const std::uint16_t id = u16(x + xpos);
            const std::size_t len = u16(x + xpos + 2);
            if (extra_len - xpos - 4 < len) return std::nullopt;
            if (id == fmt::kZip64ExtraId) {
                if (zip64_seen) return std::nullopt;
                zip64_seen = true;
                const std::size_t want = 8 * (std::size_t{need_u} + need_c + need_o);
                if (len < want) return std::nullopt;
                std::size_t f = xpos + 4;
                if (need_u) e.uncompressed = u64(x + f), f += 8;
                if (need_c) e.compressed = u64(x + f), f += 8;
                if (need_o) e.header_offset = u64(x + f), f += 8;
            }
            xpos += 4 + len;
        }
        if (xpos != extra_len) return std::nullopt;
        if ((need_u || need_c || need_o) && !zip64_seen) return std::nullopt;
        entries.push_back(std::move(e));
        pos += total;
    }
    if (entries.size() != 2 || entries[0].name == entries[1].name) return std::nullopt;
    return entries;
}

}  // namespace

base::Result<DirectoryPlace> locate_central_directory(int fd) {
    auto length = file_length(fd);
    if (!length) return std::unexpected(length.error());
    constexpr std::string_view kNoEnd = "Missing ZIP end record or trailing package data";
    if (*length < fmt::kEndSize) return std::unexpected(refuse(kNoEnd));
    const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(*length, fmt::kMaxEndSearch));
    const std::uint64_t tail_start = *length - tail_len;
    auto tail = read_at(fd, tail_len, tail_start);
    if (!tail) return std::unexpected(tail.error());
    const auto* t = bytes(*tail);
    std::optional<std::size_t> found;
    for (std::size_t pos = tail_len - fmt::kEndSize + 1; pos-- > 0;) {
        if (u32(t + pos) == fmt::kEndSignature && u16(t + pos + 20) == tail_len - pos - fmt::kEndSize) {
            found = pos;
            break;
        }
    }
    if (!found) return std::unexpected(refuse(kNoEnd));
    const auto* end = t + *found;
    const std::uint64_t end_offset = tail_start + *found;
    if (u16(end + 4) != 0 || u16(end + 6) != 0) return std::unexpected(refuse("Split ZIP packages are unsupported"));
    std::uint64_t entries_here = u16(end + 8);
    std::uint64_t entries_total = u16(end + 10);
    std::uint64_t dir_size = u32(end + 12);
    std::uint64_t dir_offset = u32(end + 16);
    std::uint64_t records_start = end_offset;
    if (entries_total == 0xFFFF || dir_size == kSaturated || dir_offset == kSaturated) {
        if (end_offset < fmt::kZip64LocatorSize) return std::unexpected(refuse("Missing ZIP64 locator"));
        const std::uint64_t locator_offset = end_offset - fmt::kZip64LocatorSize;
        auto locator = read_at(fd, fmt::kZip64LocatorSize, locator_offset);
        if (!locator) return std::unexpected(locator.error());
        const auto* l = bytes(*locator);
        if (u32(l) != fmt::kZip64LocatorSignature || u32(l + 4) != 0 || u32(l + 16) != 1) {
            return std::unexpected(refuse("Invalid ZIP64 locator"));
        }
        const std::uint64_t record_offset = u64(l + 8);
        if (record_offset > std::numeric_limits<std::uint64_t>::max() - fmt::kZip64EndSize ||
            record_offset + fmt::kZip64EndSize != locator_offset) {
            return std::unexpected(refuse("Unsupported ZIP64 end-record extent"));
        }
        auto record = read_at(fd, fmt::kZip64EndSize, record_offset);
        if (!record) return std::unexpected(record.error());
        const auto* r = bytes(*record);
        if (u32(r) != fmt::kZip64EndSignature || u64(r + 4) != fmt::kZip64EndSize - 12 || u32(r + 16) != 0 ||
            u32(r + 20) != 0 || u64(r + 24) != u64(r + 32)) {
            return std::unexpected(refuse("Invalid ZIP64 end record"));
        }
        entries_here = u64(r + 24);
        entries_total = u64(r + 32);
        dir_size = u64(r + 40);
        dir_offset = u64(r + 48);
        records_start = record_offset;
    } else if (entries_here != entries_total) {
        return std::unexpected(refuse("Invalid ZIP entry count"));
    }
    if (entries_total != 2 || dir_size > fmt::kMaxDirectoryBytes ||
        dir_offset > std::numeric_limits<std::uint64_t>::max() - dir_size || dir_offset + dir_size != records_start) {
        return std::unexpected(refuse("Package requires exactly two bounded ZIP entries"));
    }
    unsigned char first[4];
    if (auto r = fmt::read_exact_at(fd, first, 4, 0); !r) return std::unexpected(r.error());
    if (u32(first) != fmt::kLocalHeaderSignature) {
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
        const bool symlink = (e.made_by >> 8) == 3 && ((e.external >> 16) & 0xF000) == 0xA000;
        const bool directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        if ((e.name != fmt::kArchiveEntry && e.name != fmt::kManifestEntry) || e.method != 0 ||
            (e.flags & 0x0041) != 0 || symlink || directory || e.compressed != e.uncompressed) {
            return std::unexpected(refuse("Unexpected ZIP name, encryption, compression or entry type"));
        }
        // The local header gives where the data start; its name must be the
        // directory's.
        if (e.header_offset > place->offset || place->offset - e.header_offset < fmt::kLocalHeaderSize) {
            return std::unexpected(refuse("ZIP entry overlaps the directory"));
        }
        auto local = read_at(fd, fmt::kLocalHeaderSize, e.header_offset);
        if (!local) return std::unexpected(local.error());
        const auto* h = bytes(*local);
        if (u32(h) != fmt::kLocalHeaderSignature) return std::unexpected(refuse("Invalid package directory"));
        const std::uint64_t name_len = u16(h + 26);
        const std::uint64_t extra_len = u16(h + 28);
        const std::uint64_t data_offset = e.header_offset + fmt::kLocalHeaderSize + name_len + extra_len;
        if (data_offset > place->offset) return std::unexpected(refuse("ZIP entry overlaps the directory"));
        auto local_name = read_at(fd, static_cast<std::size_t>(name_len), e.header_offset + fmt::kLocalHeaderSize);
        if (!local_name) return std::unexpected(local_name.error());
        if (std::string_view(local_name->data(), local_name->size()) != e.name) {
            return std::unexpected(refuse("Invalid package directory"));
        }
        if (data_offset > std::numeric_limits<std::uint64_t>::max() - e.uncompressed) {
            return std::unexpected(refuse("ZIP extent overflow"));
        }
        if (data_offset + e.uncompressed > place->offset) {
            return std::unexpected(refuse("ZIP entry overlaps the directory"));
        }
        extents.push_back(EntryExtent{.name = e.name,
                                      .header_offset = e.header_offset,
                                      .data_offset = data_offset,
                                      .size = e.uncompressed,
                                      .crc = e.crc});
    }
    std::sort(extents.begin(), extents.end(),
              [](const EntryExtent& a, const EntryExtent& b) { return a.header_offset < b.header_offset; });
    std::vector<std::string> names{extents[0].name, extents[1].name};
    std::sort(names.begin(), names.end());
    if (names[0] != fmt::kManifestEntry || names[1] != fmt::kArchiveEntry ||
        extents[0].data_offset + extents[0].size > extents[1].header_offset) {
        return std::unexpected(refuse("Duplicate or overlapping package entries"));
    }
    Container container{.directory = *place};
    for (auto& extent : extents) {
        (extent.name == fmt::kArchiveEntry ? container.archive : container.manifest) = std::move(extent);
    }
    return container;
}

base::Result<void> read_entry(int fd, const EntryExtent& entry,
                              const std::function<base::Result<void>(std::span<const char>)>& sink,
                              const std::function<base::Result<void>()>& before_chunk) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, fmt::kChunkBytes)));
    fmt::Crc32 crc;
    std::uint64_t done = 0;
    while (done < entry.size) {
        if (before_chunk) {
            if (auto r = before_chunk(); !r) return r;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - done, buffer.size()));
        if (auto r = fmt::read_exact_at(fd, buffer.data(), n, entry.data_offset + done); !r) return r;
        crc.update(buffer.data(), n);
        done += n;
        if (auto r = sink(std::span<const char>(buffer.data(), n)); !r) return r;
    }
    if (crc.value() != entry.crc) return std::unexpected(refuse("Invalid checksum"));
    return {};
}

}  // namespace voduzo::archive_import::package
