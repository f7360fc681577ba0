#pragma once
// Readers shared by every parser of program-call replies: the reply-id and
// return-code check, bounds-checked big-endian fields, and the parameter
// builders of host API calls (names, 4-byte integers, the 8-byte error code).

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::qsys::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Parameter = zezuz::remote_command::protocol::ProgramParameter;
using zezuz::host_service::TextResult;

// The reply readers of the host-service layer: check_call_reply (reply id
// 0x8003/0x9003 and return code 0, else "unexpected <label> reply 0x<id>" or
// "<label> failed with 0x<code>") and the bounds-checked fields.
using zezuz::host_service::read_u16_at;
using zezuz::host_service::read_u32_at;
using zezuz::remote_command::protocol::check_call_reply;
// LL at least 6 and the field inside the reply, else "invalid field length <n> at offset <o>".
inline TextResult<void> check_field_bounds(ByteSpan reply, std::size_t offset, std::uint32_t length) {
    return zezuz::host_service::check_field_bounds(reply.size(), offset, length);
}

Bytes be32(std::uint32_t value);
Parameter input(Bytes data);
Parameter output(std::size_t max_length);
Parameter name_input(std::string_view name, std::size_t width);
Parameter qualified_input(std::string_view object, std::string_view library);
// Error code with bytes provided 0: the host signals failure instead of filling it.
Parameter error_code_zero();
// Error code of 16 bytes with bytes provided 16: failures come back in the structure.
Parameter error_code_16();

}  // namespace rudiv::qsys::protocol
