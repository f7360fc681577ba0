#pragma once
// The tests' own ZIP encoder, written from the format's description and not
// from the package writer, so that hostile packages can be made by hand: every
// field the reader looks at can be set to a wrong value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace package_test {

struct CraftedEntry {
    std::string name;
    std::string data;
    std::uint16_t version_needed = 20;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t made_by = (3u << 8) | 45;
    std::uint32_t external = 0100644u << 16;
    std::optional<std::uint32_t> crc;              // default: of the data
    std::optional<std::uint64_t> size;             // uncompressed; default: data size
    std::optional<std::uint64_t> compressed;       // default: the size
    bool zip64_sizes = false;                      // sizes in a ZIP64 extra field
    std::optional<std::uint64_t> central_offset;   // default: where the local header is
    std::optional<std::string> local_name;         // default: the name
};

struct CraftedPackage {
    std::string prefix;
    std::vector<CraftedEntry> entries;
    bool zip64_end = false;
    std::uint32_t locator_signature = 0x07064b50;
    std::int64_t locator_offset_delta = 0;
    std::uint64_t zip64_record_size = 44;
    std::uint16_t disk = 0;
    std::optional<std::uint16_t> entries_here;
    std::optional<std::uint64_t> directory_offset;
    std::optional<std::uint64_t> directory_size;
    std::string comment;
    std::optional<std::uint16_t> comment_length;
    std::string trailing;
};

std::string encode(const CraftedPackage& package);

// A well-formed package of the two entries.
CraftedPackage two_entries(std::string archive, std::string manifest);

}  // namespace package_test
