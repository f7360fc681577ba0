#pragma once
// What the drive reports about one remote entry: its content version (change
// token and modification time), its size, and whether it is a directory or a
// buffered whole-file view (source members, served as converted text).

#include <chrono>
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
    // The host's access time; 0 seconds when it gave none (the modification
    // time is shown then). No part of the content's version.
    std::uint64_t accessed_seconds = 0;
    std::uint32_t accessed_nanoseconds = 0;
    bool directory = false;
    // Served as one buffered whole-file view (source members).
    bool buffered = false;
    // The host's read-only attribute of an IFS file.
    bool read_only = false;

    friend bool operator==(const EntryMetadata&, const EntryMetadata&) = default;
};

// Sets the modified time to the workstation's `now` (0 and 0 for a clock
// that reads earlier than 1970).
inline void set_modified_time(EntryMetadata& metadata, std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) {
        metadata.modified_seconds = 0;
        metadata.modified_nanoseconds = 0;
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    metadata.modified_seconds = static_cast<std::uint64_t>(seconds.count());
    metadata.modified_nanoseconds =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
}

}  // namespace voduzo::filesystem
