#pragma once
// The version of an entry's content by which cached content is validated: the
// change token and the modification time of its EntryMetadata (the size is not
// part of it). Two stamps are equal when all three fields are; two absent
// tokens count as equal, an absent and a present one do not.

#include "mount/src/filesystem/entry_metadata.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace voduzo::filesystem::cache {

struct ContentStamp {
    std::optional<std::vector<std::uint8_t>> change_token;
    std::uint64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;

    friend bool operator==(const ContentStamp&, const ContentStamp&) = default;
};

inline ContentStamp stamp_of(const EntryMetadata& metadata) {
    return ContentStamp{metadata.change_token, metadata.modified_seconds, metadata.modified_nanoseconds};
}

}  // namespace voduzo::filesystem::cache
