#pragma once
// Descriptions of one QSYS object (QUSROBJD, OBJD0200) and of one source member
// (QUSRMBRD, MBRD0100 replies), and the text reader of host receivers.

#include "rudiv/src/qsys/records.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace rudiv::qsys {

struct MemberDescription {
    std::string member;
    std::string source_type;
    std::string text;
    friend bool operator==(const MemberDescription&, const MemberDescription&) = default;
};

// A member's description with its last source change (MBRD0100 offset 71,
// CYYMMDDHHMMSS; empty when the host left it blank), the same stamp as the
// member list's `changed`: one call tells one member's version.
struct DescribedMember {
    MemberDescription description;
    std::string last_change;
};

// Bytes [begin, end) decoded from `ccsid`, Unicode white space trimmed at both ends.
std::expected<std::string, std::string> decode_receiver_text(std::span<const std::uint8_t> receiver, std::size_t begin,
                                                             std::size_t end, std::uint16_t ccsid);
std::expected<ObjectDescription, std::string> parse_object_description(std::span<const std::uint8_t> reply,
                                                                       std::uint16_t ccsid);
std::expected<MemberDescription, std::string> parse_member_description(std::span<const std::uint8_t> reply,
                                                                       std::uint16_t ccsid);
std::expected<DescribedMember, std::string> parse_described_member(std::span<const std::uint8_t> reply,
                                                                   std::uint16_t ccsid);
// The six QUSROBJD parameters for an OBJD0200 description.
std::vector<zezuz::remote_command::protocol::ProgramParameter> object_description_request(std::string_view library,
                                                                                          std::string_view object,
                                                                                          std::string_view object_type);

boost::asio::awaitable<zezuz::Result<ObjectDescription>> retrieve_object_description(RemoteCommandChannel& channel,
                                                                                     std::string library,
                                                                                     std::string object,
                                                                                     std::string object_type);

// The seven QUSRMBRD parameters for an MBRD0100 description (names encoded as
// the host's name fields; no name is validated here).
std::vector<zezuz::remote_command::protocol::ProgramParameter> member_description_request(std::string_view library,
                                                                                          std::string_view file,
                                                                                          std::string_view member);
boost::asio::awaitable<zezuz::Result<MemberDescription>> retrieve_member_description(RemoteCommandChannel& channel,
                                                                                     std::string library,
                                                                                     std::string file,
                                                                                     std::string member);
boost::asio::awaitable<zezuz::Result<DescribedMember>> retrieve_described_member(RemoteCommandChannel& channel,
                                                                                 std::string library, std::string file,
                                                                                 std::string member);

// Trims Unicode white space at both ends of a UTF-8 text.
std::string trim_unicode_white(std::string_view text);

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {
boost::asio::awaitable<zezuz::Result<ObjectDescription>> object_description(CommandSession& session,
                                                                            std::string library, std::string object,
                                                                            std::string object_type);
// The member's name, source type and text, after the session's channel check.
boost::asio::awaitable<zezuz::Result<MemberDescription>> member_description(CommandSession& session,
                                                                            std::string library, std::string file,
                                                                            std::string member);
}  // namespace rudiv::qsys::session
