#pragma once
// The texts and parameters of the commands a native session runs on the
// remote-command server to learn facts the debugger hub cannot tell: the
// syntax check of the CALL that starts a launched program, the job
// information of the started job, and the SQL proofs that an attached job
// is exactly one active job or no longer active. A proof ends in an SQL
// signal whose message carries a fresh random marker, so that only the
// proving path of the statement can return it. Pure functions.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/protocol.hpp"

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::preparation {

inline constexpr std::string_view kAttachMarkerPrefix = "ZEZUZ_ATTACH_";
inline constexpr std::string_view kTargetMarkerPrefix = "ZEZUZ_TARGET_";

// The prefix, 16 upper-case hexadecimal digits of `value`, "_DONE".
std::string marker_text(std::string_view prefix, std::uint64_t value);
// A marker of a fresh 64-bit number from the operating system's random source.
Result<std::string> draw_marker(std::string_view prefix);

// The RUNSQL command that signals `marker` exactly when the qualified job
// text names one active job ("ATTACH_JOB_NOT_FOUND" otherwise,
// "ATTACH_WARNING" on an SQL warning).
std::string existing_job_command(std::string_view qualified_job, std::string_view marker);

// The RUNSQL command that signals `marker` exactly when no active job has
// that qualified name ("TARGET_STILL_ACTIVE" otherwise, "TARGET_WARNING" on
// an SQL warning). The job text has at least three slash-separated parts.
std::string target_inactivity_command(std::string_view qualified_job, std::string_view marker);

// "QSYS/CALL PGM(lib/pgm) PARM(text)", without PARM for an empty text.
std::string typed_call_text(std::string_view library, std::string_view program, std::string_view parameters);

inline constexpr std::size_t kMaxTypedCallBytes = 32702;

// The command length as QCMDCHK takes it: packed decimal of 15 digits with
// 5 decimals (length 25 is 00 00 00 00 25 00 00 0C).
std::array<std::uint8_t, 8> command_length_field(std::size_t length);

// The six parameters of QUSRJOBI for format JOBI0400 of a number/user/name
// job into a 512-byte receiver; InvalidInput "fixture job profile mismatch"
// unless the text is six digits and two names of 1 to 10 name characters.
inline constexpr std::size_t kJobi0400ReceiverBytes = 512;
Result<std::vector<zezuz::remote_command::protocol::ProgramParameter>> target_job_parameters(
    std::string_view qualified_job);

// "CPF9565" or "CPF9598" from QCPFMSG in *LIBL or QSYS; nothing otherwise.
std::optional<std::string_view> recognized_cpf_message(const protocol::NativeEventMessage& message);

}  // namespace zoredidaruv::debugger::dap::native::preparation
