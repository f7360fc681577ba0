#pragma once
// What the drive reports about one remote entry: its content version (change
// token and modification time), its size, and whether it is a directory or a
// buffered whole-file view (source members, served as converted text).

#include <cstdint>
#include <optional>
#include <vector>

namespace voduzo::filesystem {

struct EntryMetadata {
    // The host's version token of the content; absent for entries without one.
    std::optional<std::vector<std::uint8_t>> change_token;
    // Bytes; for a buffered entry, the length of its text as the drive serves it.
    std::uint64_t size = 0;
    std::uint64_t modified_seconds = 0;  // since 1970-01-01 UTC
    std::uint32_t modified_nanoseconds = 0;
    bool directory = false;
    // Served as one buffered whole-file view (source members).
    bool buffered = false;

    friend bool operator==(const EntryMetadata&, const EntryMetadata&) = default;
};

}  // namespace voduzo::filesystem
