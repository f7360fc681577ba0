#pragma once
// The storage figures QWCRSSTS reports. By default they are measured on the
// file system that holds the IFS root; the control endpoint can set them.

#include <cstdint>
#include <optional>

namespace hostsim::programs {

struct StorageFigures {
    std::uint32_t capacity_mb = 0;  // system ASP, millions of bytes
    std::uint32_t usage = 0;        // ten-thousandths of a percent used
};

// Set figures win over the measured ones until cleared (nullopt).
void set_storage_figures(std::optional<StorageFigures> figures);

}  // namespace hostsim::programs
