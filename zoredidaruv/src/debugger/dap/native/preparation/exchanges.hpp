#pragma once
// The preparation commands a native session runs on its metadata session:
// a CL command, the syntax check of the typed CALL that starts a launched
// program (QCMDCHK), and the job information of the started job (QUSRJOBI,
// JOBI0400). Each exchange has its own 5-second deadline; after a deadline
// the host may still run the command, so nothing is ever sent twice.

#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::preparation {

using CommandReceipt = zezuz::remote_command::protocol::CommandResult;

inline constexpr base::async::Duration kExchangeDeadline = std::chrono::seconds(5);

// A command that ran: its receipt, and apart from it the refusal of the
// metadata provider when it could not be told that the command ran (its
// cached metadata of that channel can then not be trusted).
struct PreparationReceipt {
    CommandReceipt receipt;
    std::optional<ZezuzError> invalidation_failure;
};

// Runs one CL command on the descriptor's session. Refused before anything
// is sent when the session is absent or no metadata provider is bound.
base::async::Awaitable<Result<PreparationReceipt>> run_preparation_command(TargetDescriptor& descriptor,
                                                                           std::string_view command,
                                                                           base::async::Clock& clock);

// Asks QCMDCHK whether "QSYS/CALL PGM(library/program) PARM(parameters)"
// is valid CL, encoded in the server job's CCSID (at most 32,702 bytes).
base::async::Awaitable<Result<void>> check_typed_call(TargetDescriptor& descriptor, std::string_view library,
                                                      std::string_view program, std::string_view parameters,
                                                      base::async::Clock& clock);

// The 512-byte JOBI0400 receiver of a number/user/name job.
base::async::Awaitable<Result<std::vector<std::uint8_t>>> read_target_job(TargetDescriptor& descriptor,
                                                                          std::string_view qualified_job,
                                                                          base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::native::preparation
