#pragma once
// The payload of a native breakpoint request for one location: what the
// debug server receives to set (or remove) a breakpoint at a line of a
// compiled view. The breakpoint code also re-encodes an expected payload to
// compare a write against the transaction it retained.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::native {

// The fields of a breakpoint location that reach the payload.
struct BreakpointLocation {
    // Empty when the breakpoint has none.
    std::string condition;
    std::uint32_t line = 0;
    std::uint32_t action = 0;
};

// action, 1, the view name, line, 0, X'FFFFFFFF', the condition and an empty
// thread text; numbers big-endian, texts as debugger request strings. The
// text encoder's error for a view name or condition it refuses; nothing
// partial is returned.
Result<base::SecureBuffer> encode_location_payload(const BreakpointLocation& location, std::string_view view);

}  // namespace zoredidaruv::debugger::dap::native
