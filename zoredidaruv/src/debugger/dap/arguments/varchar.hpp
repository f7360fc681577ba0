#pragma once
// VARCHAR entry arguments: a big-endian length prefix of 2 or 4 bytes, the
// value converted to its CCSID, zero bytes up to the capacity.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <string_view>

namespace zoredidaruv::debugger::dap::arguments::varchar {

Result<base::SecureBuffer> encode_varchar(std::string_view value, std::int64_t capacity, std::int64_t prefix,
                                          std::uint16_t ccsid);

}  // namespace zoredidaruv::debugger::dap::arguments::varchar
