#pragma once
// Packed and zoned decimal entry arguments: a value written as an exact,
// canonical decimal text becomes the host's bytes for its digits and scale.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zoredidaruv::debugger::dap::arguments::decimal {

// The byte length of a decimal of `digits` and `scale` ("zonedDecimal":
// digits; "packedDecimal": digits / 2 + 1), or none when the shape is not
// 1 to 63 digits with a scale not above them.
std::optional<std::uint64_t> decimal_shape(std::string_view type, std::int64_t digits, std::int64_t scale);

// The bytes of `value`; InvalidInput "invalid decimal shape", Data errors
// for a value that is not exact and canonical for the shape.
Result<base::SecureBuffer> encode_decimal(std::string_view type, std::int64_t digits, std::int64_t scale,
                                          std::string_view value);

}  // namespace zoredidaruv::debugger::dap::arguments::decimal
