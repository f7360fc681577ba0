/*
 * Lays a finished list out as one contiguous byte image, to be written to a user space from offset
 * 0. build_list first fixes where each section starts, then decides how many entries fit, and only
 * then fills the header, whose offsets, sizes and counts depend on that result.
 */
#include "host-sim/src/programs/list_space.hpp"

#include "host-sim/src/programs/api_support.hpp"

namespace hostsim::programs {

wire::Bytes build_list(ListImage image, std::uint32_t capacity) {
    const std::size_t input_at = kGenericHeaderSize;
    const std::size_t header_at = input_at + image.input.size();
    const std::size_t list_at = header_at + image.header.size();
    std::size_t fit = image.entries.size();
    if (image.entry_size > 0 && list_at + fit * image.entry_size > capacity) {
        // The fixed sections are kept even when capacity is below list_at, so the caller must rule
        // that out first. With list_at 260, 508-byte entries and capacity 2000, (2000 - 260) / 508
        // gives 3 entries and 1784 used bytes.
        fit = capacity > list_at ? (capacity - list_at) / image.entry_size : 0;
        if (image.status == 'C') image.status = 'P';
    }
    const std::size_t used = list_at + fit * image.entry_size;
    Structure s(used, image.ccsid);
    s.u32(64, kGenericHeaderSize);
    s.name(68, 4, "0100");
    s.name(72, 8, image.format);
    s.name(80, 10, image.api);
    s.name(90, 13, host_timestamp(image.created));
    s.bytes(103, name_bytes(std::string(1, image.status), 1));
    // An override changes only the number reported here; the layout keeps the true size.
    s.u32(104, image.reported_used.value_or(static_cast<std::uint32_t>(used)));
    s.u32(108, static_cast<std::uint32_t>(input_at));
    s.u32(112, static_cast<std::uint32_t>(image.input.size()));
    s.u32(116, static_cast<std::uint32_t>(header_at));
    s.u32(120, static_cast<std::uint32_t>(image.header.size()));
    s.u32(124, static_cast<std::uint32_t>(list_at));
    s.u32(128, static_cast<std::uint32_t>(fit * image.entry_size));
    s.u32(132, static_cast<std::uint32_t>(fit));
    s.u32(136, image.reported_entry_size.value_or(static_cast<std::uint32_t>(image.entry_size)));
    s.u32(140, image.ccsid);
    s.name(144, 2, "US");
    s.name(146, 3, "ENU");
    s.name(149, 1, fit < image.entries.size() ? "1" : "0");
    s.bytes(input_at, image.input);
    s.bytes(header_at, image.header);
    for (std::size_t i = 0; i < fit; ++i) s.bytes(list_at + i * image.entry_size, image.entries[i]);
    return std::move(s.data());
}

}  // namespace hostsim::programs
