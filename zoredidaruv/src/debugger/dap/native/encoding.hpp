#pragma once
// The coded character sets the debugger converts entry arguments into, and
// the reader of a job's identity fields in a JOBI0400 receiver.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zoredidaruv::debugger::dap::native::encoding {

// In the order clients are shown them.
inline constexpr std::array<std::uint16_t, 24> kSupportedCcsids = {
    37, 273, 277, 278, 280, 284, 285, 297, 500, 819, 865, 871, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148,
    1149, 1208, 1252};

bool is_supported_ccsid(std::uint16_t ccsid);

// Bytes [start, end) of the receiver (the caller keeps them inside it)
// decoded from `ccsid`, trailing white space removed; Protocol "invalid
// JOBI0400 target identity" when they do not convert.
Result<std::string> decode_jobi0400_identity(std::span<const std::uint8_t> receiver, std::size_t start,
                                             std::size_t end, std::uint16_t ccsid);

}  // namespace zoredidaruv::debugger::dap::native::encoding
