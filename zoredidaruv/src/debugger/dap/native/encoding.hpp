#pragma once
// The coded character sets the debugger converts entry arguments into, the
// reader of a job's identity fields in a JOBI0400 receiver, and the name
// rules of the languages whose variables the Debug Console assigns.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::native::encoding {

// In the order clients are shown them.
inline constexpr std::array<std::uint16_t, 24> kSupportedCcsids = {
    37, 273, 277, 278, 280, 284, 285, 297, 500, 819, 865, 871, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148,
    1149, 1208, 1252};

bool is_supported_ccsid(std::uint16_t ccsid);

// Bytes [start, end) of the receiver (the caller keeps them inside it)
// decoded from `ccsid`, trailing white space removed; Protocol "invalid
// JOBI0400 target identity" when they do not convert.
Result<std::string> decode_jobi0400_identity(std::span<const std::uint8_t> receiver, std::size_t start,
                                             std::size_t end, std::uint16_t ccsid);

// The language of the stopped view whose assignment rules apply.
enum class AssignmentLanguage : std::uint8_t { C = 0, Cpp = 1, Rpg = 2, Cl = 3 };

// C++: 1 to 128 bytes, a letter or "_" first, then letters, digits or "_".
// RPG: the same length, no leading "&", a letter or "#", "$", "@", "_"
// first, then letters, digits or those four. CL: "&" and such a name. C: a
// C++ name or a member and index path of a C view.
bool is_language_name(AssignmentLanguage language, std::string_view name);

// An optional "&", then 1 to 10 characters: a letter or "#", "$", "@"
// first, then letters, digits or "#", "$", "@", "_".
bool is_cl_variable_name(std::string_view name);
// 1 to 128 characters, no leading "&": a letter or "#", "$", "@" first,
// then letters, digits or "#", "$", "@", "_".
bool is_plain_name(std::string_view name);

}  // namespace zoredidaruv::debugger::dap::native::encoding
