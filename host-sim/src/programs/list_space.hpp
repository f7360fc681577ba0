#pragma once
// The layout the list APIs leave in a user space: the 192-byte generic
// header, the input parameter section (the API's echo of its call), the
// header section and the list entries, one after another.

#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::programs {

inline constexpr std::size_t kGenericHeaderSize = 192;

struct ListImage {
    std::string api;     // "QUSLMBR"
    std::string format;  // "MBRL0200"
    char status = 'C';   // C complete, P partial, I incomplete
    std::uint32_t ccsid = 37;
    wire::Bytes input;   // input parameter section
    wire::Bytes header;  // header section
    std::size_t entry_size = 0;
    std::vector<wire::Bytes> entries;  // each entry_size bytes
    std::int64_t created = 0;          // seconds since the epoch
    // Values a broken host reports instead of the true ones (fault knobs).
    std::optional<std::uint32_t> reported_used;
    std::optional<std::uint32_t> reported_entry_size;
};

// The bytes of the space from offset 0 (its used part). `capacity` is the
// space's size: entries that do not fit are left out and the list is partial.
wire::Bytes build_list(ListImage image, std::uint32_t capacity);

}  // namespace hostsim::programs
