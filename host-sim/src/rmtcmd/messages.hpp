#pragma once
// Host messages as the remote-command server returns them: id, type,
// severity and text, encoded in the job CCSID in one of three item forms
// chosen by the request's message option.

#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace hostsim::rmtcmd {

enum class MessageType : std::uint16_t {
    Completion = 1,
    Diagnostic = 2,
    Informational = 4,
    Inquiry = 5,
    Escape = 15,
};

struct HostMessage {
    std::string id;  // CPF0006, CPD0030, ...; blank for impromptu messages
    MessageType type = MessageType::Completion;
    std::uint16_t severity = 0;
    std::string text;
    std::string file = "QCPFMSG";
    std::string library = "QSYS";
};

HostMessage completion(std::string id, std::string text);
HostMessage diagnostic(std::string id, std::string text, std::uint16_t severity = 30);
HostMessage escape(std::string id, std::string text, std::uint16_t severity = 40);
HostMessage informational(std::string id, std::string text);

// Code points of the three message forms.
inline constexpr std::uint16_t kMessageBasic = 0x1102;     // message option below 4
inline constexpr std::uint16_t kMessageLengths = 0x1106;   // message option 4
inline constexpr std::uint16_t kMessageDetailed = 0x1107;  // message option 6 and above

std::uint16_t message_code_point(std::uint8_t message_option);

// One complete LL/CP item (LL and CP included) for a message; characters the
// job CCSID cannot hold are replaced by its substitution character.
wire::Bytes message_item(const HostMessage& message, std::uint16_t code_point, std::uint32_t job_ccsid);

}  // namespace hostsim::rmtcmd
