/*
 * Builds a ZIP archive in memory in one forward pass: local headers with their data, the central
 * directory, an optional ZIP64 end record with its locator, then the plain end record. The first
 * loop notes where each local header starts, and the second writes those offsets into the
 * directory. An override changes the field that is written and never the bytes around it, so one
 * header can lie while the rest of the layout stays true. Data is copied as it stands, whatever
 * method the entry names.
 */
#include "crafted.hpp"

#include <zlib.h>

namespace package_test {

namespace {

// Shifting puts the low byte first on any host, as ZIP requires. Higher bits are dropped, so
// 0x12345 is stored as 45 23.
void u16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void u32(std::string& out, std::uint64_t v) {
    u16(out, v & 0xFFFF);
    u16(out, (v >> 16) & 0xFFFF);
}
void u64(std::string& out, std::uint64_t v) {
    u32(out, v & 0xFFFFFFFF);
    u32(out, v >> 32);
}

}  // namespace

std::string encode(const CraftedPackage& package) {
    std::string out = package.prefix;
    std::vector<std::uint64_t> offsets;
    for (const auto& e : package.entries) {
        offsets.push_back(out.size());
        const std::uint32_t crc = e.crc.value_or(
            static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
        const std::uint64_t size = e.size.value_or(e.data.size());
        // Follows an overridden size, so setting only size changes both fields. Set compressed as
        // well to make them disagree.
        const std::uint64_t compressed = e.compressed.value_or(size);
        const std::string& name = e.local_name ? *e.local_name : e.name;
        u32(out, 0x04034b50);
        u16(out, e.version_needed);
        u16(out, e.flags);
        u16(out, e.method);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, crc);
        // All ones sends the reader to the ZIP64 extra field for the real value.
        u32(out, e.zip64_sizes ? 0xFFFFFFFF : compressed);
        u32(out, e.zip64_sizes ? 0xFFFFFFFF : size);
        u16(out, name.size());
        // The extra field takes 2 bytes of id, 2 of length and two 8-byte sizes, 20 in all.
        u16(out, e.zip64_sizes ? 20 : 0);
        out += name;
        if (e.zip64_sizes) {
            u16(out, 1);
            u16(out, 16);
            u64(out, size);
            u64(out, compressed);
        }
        out += e.data;
    }
    const std::uint64_t directory_offset = out.size();
    for (std::size_t i = 0; i < package.entries.size(); ++i) {
        const auto& e = package.entries[i];
        const std::uint32_t crc = e.crc.value_or(
            static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
        const std::uint64_t size = e.size.value_or(e.data.size());
        const std::uint64_t compressed = e.compressed.value_or(size);
        const std::uint64_t offset = e.central_offset.value_or(offsets[i]);
        u32(out, 0x02014b50);
        u16(out, e.made_by);
        u16(out, e.version_needed);
        u16(out, e.flags);
        u16(out, e.method);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, crc);
        u32(out, e.zip64_sizes ? 0xFFFFFFFF : compressed);
        u32(out, e.zip64_sizes ? 0xFFFFFFFF : size);
        u16(out, e.name.size());
        u16(out, e.zip64_sizes ? 20 : 0);
        u16(out, 0);
        u16(out, 0);
        u16(out, 0);
        u32(out, e.external);
        u32(out, offset);
        out += e.name;
        if (e.zip64_sizes) {
            u16(out, 1);
            u16(out, 16);
            u64(out, size);
            u64(out, compressed);
        }
    }
    // Must be measured before any end record is appended, or those bytes would count as directory.
    const std::uint64_t directory_size = out.size() - directory_offset;
    const std::uint64_t dir_off = package.directory_offset.value_or(directory_offset);
    const std::uint64_t dir_size = package.directory_size.value_or(directory_size);
    const std::uint64_t count = package.entries.size();
    if (package.zip64_end) {
        const std::uint64_t record = out.size();
        u32(out, 0x06064b50);
        // The default of 44 is what follows this field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
        u64(out, package.zip64_record_size);
        u16(out, (3u << 8) | 45);
        u16(out, 45);
        u32(out, package.disk);
        u32(out, 0);
        u64(out, package.entries_here.value_or(count));
        u64(out, count);
        u64(out, dir_size);
        u64(out, dir_off);
        u32(out, package.locator_signature);
        u32(out, 0);
        // The sum is signed so that a negative delta can point the locator before the record.
        u64(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(record) + package.locator_offset_delta));
        u32(out, 1);
    }
    u32(out, 0x06054b50);
    u16(out, package.zip64_end ? 0 : package.disk);
    u16(out, 0);
    u16(out, package.zip64_end ? 0xFFFF : package.entries_here.value_or(count));
    u16(out, package.zip64_end ? 0xFFFF : count);
    u32(out, package.zip64_end ? 0xFFFFFFFF : dir_size);
    u32(out, package.zip64_end ? 0xFFFFFFFF : dir_off);
    // May differ from the comment that follows, and trailing bytes are never counted in it.
    u16(out, package.comment_length.value_or(package.comment.size()));
    out += package.comment;
    out += package.trailing;
    return out;
}

// The archive is entry 0, which tests rely on when they edit it.
CraftedPackage two_entries(std::string archive, std::string manifest) {
    CraftedPackage p;
    p.entries.push_back(CraftedEntry{.name = "objects.savf", .data = std::move(archive), .zip64_sizes = true});
    p.entries.push_back(CraftedEntry{.name = "manifest.json", .data = std::move(manifest)});
    return p;
}

}  // namespace package_test
