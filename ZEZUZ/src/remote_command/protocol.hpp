#pragma once
// The remote-command server's wire protocol: request builders, reply parsers,
// the messages of command replies, EBCDIC name fields and the run-length
// decoding of program output. Pure functions; no I/O.

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/host_service/datastream.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezuz::remote_command::protocol {

inline constexpr std::uint16_t kServerId = host_service::kRemoteCommandServerId;
inline constexpr std::uint16_t kExchangeAttributesRequest = 0x1001;
inline constexpr std::uint16_t kExchangeAttributesReply = 0x8001;
inline constexpr std::uint16_t kRunCommandRequest = 0x1002;
inline constexpr std::uint16_t kRunCommandReply = 0x8002;
inline constexpr std::uint16_t kCallProgramRequest = 0x1003;
inline constexpr std::uint16_t kCallProgramReply = 0x8003;
inline constexpr std::uint16_t kCallProgramReplyAlt = 0x9003;
inline constexpr std::uint16_t kEndJobRequest = 0x1004;

inline constexpr std::uint16_t kUsageInput = 11;
inline constexpr std::uint16_t kUsageOutput = 22;
inline constexpr std::uint16_t kUsageInputOutput = 33;

// One message of a run-command reply.
struct CommandMessage {
    std::string id;
    std::string text;
    std::uint16_t severity = 0;
    std::uint16_t message_type = 0;

    std::string debug() const;
    friend bool operator==(const CommandMessage&, const CommandMessage&) = default;
};

struct CommandResult {
    std::uint16_t return_code = 0;
    std::vector<CommandMessage> messages;

    std::string debug() const;
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// One parameter of a program call. `max_length` is the receiver length on the host.
struct ProgramParameter {
    std::vector<std::uint8_t> data;
    std::size_t max_length = 0;
    std::uint16_t usage = kUsageInput;
};

struct AttributesReply {
    std::uint32_t job_ccsid = 0;
    std::uint16_t datastream_level = 0;
};

using host_service::TextResult;

// 6 when the server's datastream level is 11 or higher, else 4.
std::uint8_t message_option(std::uint16_t datastream_level);

base::SecureBuffer exchange_attributes_request();
// The caller has checked the frame limit (31 + 2 x UTF-16 units <= 16 MiB).
base::SecureBuffer run_command_request(std::string_view command, std::uint16_t datastream_level);
std::expected<base::SecureBuffer, base::IoError> call_program_request(std::uint16_t datastream_level,
                                                                      std::string_view library,
                                                                      std::string_view program,
                                                                      std::span<const ProgramParameter> parameters);
base::SecureBuffer end_job_request();

// The datastream header check with the remote-command wording ("unexpected command reply: ...").
TextResult<void> check_reply_header(base::ByteSpan frame, std::uint16_t expected_id, std::size_t minimum);
// A refused exchange ("command attribute exchange failed with 0xXXXX") carries the return code.
host_service::ReplyResult<AttributesReply> parse_exchange_attributes_reply(base::ByteSpan frame);
// Message ids are decoded with the EBCDIC invariant characters; message texts with
// the server job's CCSID (falling back to the invariant characters when the job
// CCSID is not one this client converts).
TextResult<CommandResult> parse_run_command_reply(base::ByteSpan frame, std::uint32_t job_ccsid);
// A program-call reply's id (0x8003 or 0x9003, else "unexpected <operation>
// reply 0xXXXX") and return code (0, else "<operation> failed with 0xXXXX").
TextResult<void> check_call_reply(base::ByteSpan frame, std::string_view operation);
// The receiver's output bytes (run-length expanded for usages 22 and 23,
// zero-filled to the output length otherwise).
TextResult<std::vector<std::uint8_t>> parse_call_program_reply(base::ByteSpan frame, std::string_view operation,
                                                               std::size_t requested_capacity);
TextResult<std::vector<std::uint8_t>> rle_expand(base::ByteSpan encoded, std::size_t expected_length,
                                                 std::string_view operation);
// The big-endian fields at `offset`, or "missing N-bit value at offset O".
using host_service::read_u16_at;
using host_service::read_u32_at;

// A host name in a fixed-width EBCDIC field, blank-padded (longer names are cut).
std::vector<std::uint8_t> encode_name_field(std::string_view name, std::size_t width);
// Object name field (10) followed by library name field (10).
std::array<std::uint8_t, 20> encode_qualified_name(std::string_view object, std::string_view library);

}  // namespace zezuz::remote_command::protocol

namespace zezuz::qsys {
// A library name of 1-10 characters, upper-cased; else an InvalidInput error.
Result<std::string> validate_library_name(std::string_view name);
}  // namespace zezuz::qsys
