#pragma once
// Run-length compression of output parameters: 0x1B escapes; 0x1B 0x1B is a
// literal 0x1B; 0x1B p q nn repeats the two bytes p q nn times (nn 16-bit).

#include "host-sim/src/wire/bytes.hpp"

#include <expected>
#include <string>

namespace hostsim::rmtcmd {

inline constexpr std::uint8_t kRleEscape = 0x1B;

wire::Bytes rle_compress(wire::ByteView data);
std::expected<wire::Bytes, std::string> rle_expand(wire::ByteView data, std::size_t expected_length);

}  // namespace hostsim::rmtcmd
