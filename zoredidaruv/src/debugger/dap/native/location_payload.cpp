#include "zoredidaruv/src/debugger/dap/native/location_payload.hpp"

#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"

#include "base/bytes.hpp"

namespace zoredidaruv::debugger::dap::native {

Result<base::SecureBuffer> encode_location_payload(const BreakpointLocation& location, std::string_view view) {
    base::SecureBuffer payload;
    base::append_u32(payload, location.action);
    base::append_u32(payload, 1);
    if (auto named = encode_request_string(payload, view); !named) return std::unexpected(named.error());
    base::append_u32(payload, location.line);
    base::append_u32(payload, 0);
    base::append_u32(payload, 0xFFFFFFFFu);
    if (auto conditioned = encode_request_string(payload, location.condition); !conditioned)
        return std::unexpected(conditioned.error());
    if (auto thread = encode_request_string(payload, ""); !thread) return std::unexpected(thread.error());
    return payload;
}

}  // namespace zoredidaruv::debugger::dap::native
