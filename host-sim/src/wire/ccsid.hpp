#pragma once
// Host text conversion through ICU converters, from the host's side: job
// CCSIDs for messages and names, UTF-16 (1200, 13488) for texts clients send.

#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hostsim::wire {

// Whether the host knows this CCSID.
bool ccsid_supported(std::uint32_t ccsid);

// Host bytes in `ccsid` to UTF-8; fails on bytes the CCSID does not define.
std::expected<std::string, std::string> decode(ByteView data, std::uint32_t ccsid);

// UTF-8 to host bytes in `ccsid`; fails on characters the CCSID cannot hold.
std::expected<Bytes, std::string> encode(std::string_view text, std::uint32_t ccsid);

// UTF-16BE of ASCII text appended to `out`; false (and nothing appended)
// when the text holds anything else, which `encode` converts through ICU.
bool append_ascii_utf16(std::string_view text, Bytes& out);

// A name in a fixed-width field of the job CCSID, blank-padded (the blank of
// that CCSID); longer names are cut at `width` bytes.
Bytes name_field(std::string_view name, std::size_t width, std::uint32_t ccsid = 37);

// A received name field decoded and stripped of trailing blanks.
std::string name_from_field(ByteView field, std::uint32_t ccsid = 37);

}  // namespace hostsim::wire
