/*
 * Turns one text value into a buffer of prefix plus capacity bytes and refuses whatever does not
 * fit instead of cutting it short.
 */
#include "zoredidaruv/src/debugger/dap/arguments/varchar.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"

namespace zoredidaruv::debugger::dap::arguments::varchar {

Result<base::SecureBuffer> encode_varchar(std::string_view value, std::int64_t capacity, std::int64_t prefix,
                                          std::uint16_t ccsid) {
    if (capacity < 1 || capacity > 4096 || (prefix != 2 && prefix != 4))
        return std::unexpected(invalid_input_error("unsupported VARCHAR capacity or prefix"));
    if (!native::encoding::is_supported_ccsid(ccsid)) return std::unexpected(unsupported_error("VARCHAR CCSID is unsupported"));
    const auto too_long = [] { return std::unexpected(data_error("VARCHAR argument exceeds its declared byte capacity")); };
    // Refuses a value with too many characters before any conversion; the byte size is tested
    // again afterwards, since one character may convert to several bytes.
    if (character_count(value) > static_cast<std::uint64_t>(capacity)) return too_long();
    auto converted = encode_wiped(value, ccsid);
    if (!converted) return std::unexpected(data_error("VARCHAR argument is not representable in its CCSID"));
    if (converted->size() > static_cast<std::size_t>(capacity)) return too_long();
    // The capacity sets the size, not the value: 3 converted bytes with capacity 10 and prefix 2
    // give 12 bytes, of which the first five are written below.
    base::SecureBuffer out(static_cast<std::size_t>(prefix + capacity));
    const std::size_t n = converted->size();
    // With at most 4096 bytes the length fits either prefix; 300 is written as 01 2C or as 00 00
    // 01 2C.
    if (prefix == 2) {
        out[0] = static_cast<std::uint8_t>(n >> 8);
        out[1] = static_cast<std::uint8_t>(n);
    } else {
        out[0] = static_cast<std::uint8_t>(n >> 24);
        out[1] = static_cast<std::uint8_t>(n >> 16);
        out[2] = static_cast<std::uint8_t>(n >> 8);
        out[3] = static_cast<std::uint8_t>(n);
    }
    for (std::size_t i = 0; i < n; ++i) out[static_cast<std::size_t>(prefix) + i] = (*converted)[i];
    return out;
}

}  // namespace zoredidaruv::debugger::dap::arguments::varchar
