#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/bytes.hpp"
#include "base/json/writer.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native {

Result<void> encode_request_string(base::SecureBuffer& payload, std::string_view text) {
    if (text.size() > kMaxRequestStringBytes)
        return std::unexpected(invalid_input_error("oversized debugger request string"));
    // ASCII, as names, views and most expressions are: each character is its
    // UTF-16BE code unit's low byte, written in place without a converted copy.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        base::append_u32(payload, static_cast<std::uint32_t>(2 * text.size()));
        const auto at = payload.size();
        payload.resize(at + 2 * text.size());
        auto* out = payload.data() + at;
        for (const char c : text) {
            *out++ = 0;
            *out++ = static_cast<std::uint8_t>(c);
        }
        return {};
    }
    // Bytes that are not UTF-8 have no UTF-16 form (the converter would substitute them).
    if (!base::json::is_valid_utf8(text))
        return std::unexpected(invalid_input_error("invalid debugger request string"));
    auto encoded = zezuz::ccsid::encode(text, 1200);
    if (!encoded) return std::unexpected(invalid_input_error("invalid debugger request string"));
    base::append_u32(payload, static_cast<std::uint32_t>(encoded->size()));
    payload.append(std::span<const std::uint8_t>(*encoded));
    base::secure_wipe(encoded->data(), encoded->size());
    return {};
}

bool has_foreign_name_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const bool name =
            (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '$' || c == '@' || c == '_';
        return !name;
    });
}

}  // namespace zoredidaruv::debugger::dap::native
