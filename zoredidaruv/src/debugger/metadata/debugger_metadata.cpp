/*
 * Builds the parameter list for one of two host program calls, sends it over the session's channel
 * and returns the receiver bytes uninterpreted. The chosen format decides the API called, the
 * format name passed and whether module parameters are present, and these have to agree. The
 * receiver length sizes the output parameter, is sent as a binary input and is handed to the reply
 * parser. A separate helper turns digit text into packed bytes and needs no session.
 */
#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

namespace zoredidaruv::debugger::metadata::debugger_metadata {

namespace protocol = zezuz::remote_command::protocol;
using base::async::Awaitable;

namespace {

// Callers must pass '0' to '9' or 'C', as nothing here checks it. 12 is the positive sign nibble
// of packed decimal.
std::uint8_t nibble(char c) { return c == 'C' ? 12 : static_cast<std::uint8_t>(c - '0'); }

}  // namespace

std::vector<protocol::ProgramParameter> program_metadata_parameters(std::string_view library,
                                                                    std::string_view program,
                                                                    std::uint32_t receiver_length,
                                                                    ProgramMetadataFormat format) {
    const bool modules = format == ProgramMetadataFormat::ModuleInterfaces;
    const auto qualified = protocol::encode_qualified_name(program, library);
    std::vector<protocol::ProgramParameter> parameters = {
        {{}, receiver_length, protocol::kUsageOutput},
        {binary_input(receiver_length), 4, protocol::kUsageInput},
        {protocol::encode_name_field(modules ? "RPII0100" : "PGMI0100", 8), 8, protocol::kUsageInput},
        {{qualified.begin(), qualified.end()}, 20, protocol::kUsageInput},
    };
    // The host matches parameters by position, so these two must stand between the program name
    // and the error code. The list has five entries for program information and seven for modules.
    if (modules) {
        parameters.push_back({protocol::encode_name_field("*PGM", 10), 10, protocol::kUsageInput});
        const auto all = protocol::encode_qualified_name("*ALLBNDMOD", "");
        parameters.push_back({{all.begin(), all.end()}, 20, protocol::kUsageInput});
    }
    // A zero first word asks the API to signal failures as messages instead of filling in the
    // error code, so nothing reads this parameter back.
    parameters.push_back({std::vector<std::uint8_t>(4, 0), 8, protocol::kUsageInputOutput});
    return parameters;
}

Awaitable<Result<std::vector<std::uint8_t>>> inspect_program_metadata(MetadataSession& session,
                                                                      std::string_view library,
                                                                      std::string_view program,
                                                                      std::uint64_t receiver_length,
                                                                      ProgramMetadataFormat format) {
    // Tested as 64 bits before the cast below: 4,294,967,344 would otherwise narrow to an
    // acceptable 48.
    if (receiver_length < kMinReceiver || receiver_length > kMaxReceiver)
        co_return std::unexpected(invalid_input_error("invalid debug metadata receiver limit"));
    const auto parameters =
        program_metadata_parameters(library, program, static_cast<std::uint32_t>(receiver_length), format);
    const std::string_view api = format == ProgramMetadataFormat::ModuleInterfaces ? "QBNRPII" : "QCLRPGMI";
    auto reply = co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", api, parameters,
                                                                        kInspectLabel);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto receiver = protocol::parse_call_program_reply(reply->span(), kInspectLabel, receiver_length);
    if (!receiver) co_return std::unexpected(zezuz::error::from_message(std::move(receiver).error()));
    co_return std::move(*receiver);
}

std::vector<std::uint8_t> packed_from_digits(std::string_view digits, std::size_t width) {
    std::vector<std::uint8_t> out;
    // A width below 2 gives an empty result, which also keeps a width of 0 from looping forever.
    // With width 2, "125C" gives 0x12 0x5C and "125" gives just 0x12, as an incomplete chunk is
    // dropped. With width 4, "12345678" gives 0x12 0x56.
    for (std::size_t at = 0; width >= 2 && at + width <= digits.size(); at += width)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[at]) * 16 + nibble(digits[at + 1])));
    return out;
}

}  // namespace zoredidaruv::debugger::metadata::debugger_metadata
