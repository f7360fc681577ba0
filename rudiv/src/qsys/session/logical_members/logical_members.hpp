#pragma once
// The members of a logical file, listed with QUSLMBR into the session's user
// space and read by a strict decoder: the list must be complete, answer exactly
// the request (space, format, file, library, all members, no overrides) and
// describe a logical file; every member name must be present and unique.

#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace rudiv::qsys::session::logical_members {

std::expected<std::string, std::string> read_lf_text_field(std::span<const std::uint8_t> space, std::uint64_t offset,
                                                           std::uint64_t width, std::uint16_t ccsid);
std::expected<std::set<std::string>, std::string> parse_lf_member_list(std::span<const std::uint8_t> space,
                                                                       std::uint16_t default_ccsid,
                                                                       std::string_view library, std::string_view file);

}  // namespace rudiv::qsys::session::logical_members

namespace rudiv::qsys::session {
// `library` and `file` as the host spells them (upper case).
boost::asio::awaitable<zezuz::Result<std::set<std::string>>> logical_file_members(CommandSession& session,
                                                                                  std::string library,
                                                                                  std::string file);
}  // namespace rudiv::qsys::session
