#pragma once
// The debug server's type codes of a variable and the names a client is
// shown for them; codes without a name have none.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

// The debug server's numeric type of a variable (a node's `type_code`).
using NativeTypeCode = std::uint32_t;

inline constexpr NativeTypeCode kPointerType = 10;
inline constexpr NativeTypeCode kStructureType = 13;
inline constexpr NativeTypeCode kArrayType = 14;

// "CHAR" for 1 ... "CARD8" for 37, "HEX" for 100, "JAVACLASS" for 101.
std::optional<std::string_view> native_type_name(NativeTypeCode code);

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals
