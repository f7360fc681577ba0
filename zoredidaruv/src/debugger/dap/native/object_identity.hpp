#pragma once
// The exact rules for the short texts by which host objects and jobs reach
// the debugger: an object kind ("PGM", "SRVPGM"), an object path in the
// integrated file system's QSYS form, and the identity of a job the
// debugger owns (number/user/name).

#include "zoredidaruv/src/debugger/mod.hpp"

#include <cstdint>
#include <string_view>

namespace zoredidaruv::debugger::dap::native {

enum class NativeObjectKind : std::uint8_t { Program = 0, ServiceProgram = 1 };

// "PGM" or "SRVPGM", byte for byte; else Unsupported "unsupported native
// object kind".
Result<NativeObjectKind> parse_object_kind(std::string_view text);
std::string_view object_kind_text(NativeObjectKind kind);

// Whether the path names that object: the bare program name, or
// /QSYS.LIB/<library>.LIB/<program>.PGM (or .SRVPGM), ASCII letters compared
// without regard to case.
bool object_path_matches(NativeObjectKind kind, std::string_view path, std::string_view library,
                         std::string_view program);

inline constexpr std::string_view kUnrecognizedJobIdentity = "unrecognized debugger-owned target job identity";

// Six digits, a user and a job name of 1 to 10 name characters (letters of
// either case, digits, # $ @ _), joined by slashes; else Protocol
// "unrecognized debugger-owned target job identity".
Result<void> parse_owned_job_identity(std::string_view text);

}  // namespace zoredidaruv::debugger::dap::native
