#pragma once
// The texts inside native request payloads (view ids, program and module
// names, expressions, declared arguments): a big-endian byte count and the
// text in CCSID 1200 (UTF-16BE, no byte-order mark, no terminator); and the
// check of the characters a host object or job name may hold.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/secure_buffer.hpp"

#include <string_view>

namespace zoredidaruv::debugger::dap::native {

inline constexpr std::size_t kMaxRequestStringBytes = 4096;

// Appends the count and the text. InvalidInput "oversized debugger request
// string" above 4,096 UTF-8 bytes, "invalid debugger request string" for a
// text that has no UTF-16 form; the payload is unchanged on failure.
Result<void> encode_request_string(base::SecureBuffer& payload, std::string_view text);

// Whether a byte of `text` is not a name character (A-Z, 0-9, #, $, @, _).
bool has_foreign_name_character(std::string_view text);

}  // namespace zoredidaruv::debugger::dap::native
