#pragma once
// The policy around the CL commands of a transfer: the save command for a
// selection, the classification of a failed command, whether a restore's
// messages show a complete restore, and the partition identity an endpoint
// reports for itself. Pure.

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace rudiv::transfer::native {

using CommandReply = zezuz::remote_command::protocol::CommandResult;

// SAVLIB for a whole library, SAVOBJ with a SELECT list otherwise, into
// QTEMP/<save_file> with the output file QTEMP/<output_file> (one row per
// saved object and member).
std::string savobj_select_command(std::string_view source_library, std::string_view target_release,
                                  const TransferSelection& selection, std::string_view save_file,
                                  std::string_view output_file);
std::string savobj_select_command(const CopyRequest& request, std::string_view save_file,
                                  std::string_view output_file);

// Success for return code 0; otherwise an error listing every host message,
// its category from the first message whose id this system decides on.
zezuz::Result<void> check_command_return_code(const CommandReply& reply);

struct PartitionIdentity {
    std::string serial_number;
    std::uint32_t partition = 0;
    friend bool operator==(const PartitionIdentity&, const PartitionIdentity&) = default;
};
// "<serial>/<partition>", white space around it ignored.
zezuz::Result<PartitionIdentity> endpoint_partition_identity(std::string_view bytes);

// The query each endpoint answers with its partition identity.
inline constexpr std::string_view kPartitionIdentityQuery =
    "SELECT CAST(TRIM(SERIAL_NUMBER) CONCAT '/' CONCAT TRIM(CHAR(PARTITION_ID)) AS VARCHAR(128) CCSID 1208) L FROM "
    "QSYS2.SYSTEM_STATUS_INFO";

}  // namespace rudiv::transfer::native

namespace rudiv::transfer {

// Whether the reply of a restore command shows a complete restore (return code
// 0, or 1024 with the escape CPF3773 of a partial restore that the report then
// has to explain; a restore-complete message; nothing else of weight).
bool restore_messages_complete(const native::CommandReply& reply);

}  // namespace rudiv::transfer
