#pragma once
// What the host tells about a program before it is debugged: its program
// information (QCLRPGMI, PGMI0100) and the interface information of its bound
// modules (QBNRPII, RPII0100), each returned as the receiver the host filled;
// the callers read the formats. Also the packed-decimal digits of a numeric
// API parameter.

#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::metadata::debugger_metadata {

inline constexpr std::uint64_t kMinReceiver = 48;
inline constexpr std::uint64_t kMaxReceiver = 1048576;
inline constexpr std::string_view kInspectLabel = "inspect debugger program metadata";

enum class ProgramMetadataFormat : std::uint8_t {
    // QCLRPGMI: the program's information.
    ProgramInformation,
    // QBNRPII: the interface information of all bound modules.
    ModuleInterfaces,
};

// The call's parameters in order, the error code last.
std::vector<zezuz::remote_command::protocol::ProgramParameter> program_metadata_parameters(
    std::string_view library, std::string_view program, std::uint32_t receiver_length, ProgramMetadataFormat format);

// Exactly `receiver_length` bytes (48 to 1,048,576; else InvalidInput
// "invalid debug metadata receiver limit" before anything is sent). One
// exchange; the caller sets its deadline.
base::async::Awaitable<Result<std::vector<std::uint8_t>>> inspect_program_metadata(MetadataSession& session,
                                                                                   std::string_view library,
                                                                                   std::string_view program,
                                                                                   std::uint64_t receiver_length,
                                                                                   ProgramMetadataFormat format);

// One byte per whole chunk of `width` (at least 2) characters: the chunk's
// first character the high nibble, its second the low one; a digit stands
// for its value, "C" for 12.
std::vector<std::uint8_t> packed_from_digits(std::string_view digits, std::size_t width);

}  // namespace zoredidaruv::debugger::metadata::debugger_metadata
