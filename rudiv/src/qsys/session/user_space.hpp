#pragma once
// Member and object lists through the session's list user space QTEMP/REZOZEVE
// (QUSCRTUS once per session, QUSLMBR MBRL0200 / QUSLOBJ OBJL0200, QUSRTVUS).

#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace rudiv::qsys {

struct MemberListEntry {
    std::string name;
    std::string source_type;
    std::string text;
    std::string created;  // CYYMMDDHHMMSS
    std::string changed;
    friend bool operator==(const MemberListEntry&, const MemberListEntry&) = default;
};

struct ObjectListEntry {
    std::string name;
    std::string library;
    std::string object_type;  // without leading '*'
    std::string attribute;
    std::string text;
    friend bool operator==(const ObjectListEntry&, const ObjectListEntry&) = default;
};

inline constexpr std::uint32_t kUserSpaceSize = 16'000'000;
inline constexpr std::size_t kListHeaderSize = 192;

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {

using Bytes = std::vector<std::uint8_t>;

// Members sorted by name (UTF-8 bytes, stable).
boost::asio::awaitable<zezuz::Result<std::vector<MemberListEntry>>> list_members(CommandSession& session,
                                                                                 std::string library, std::string file);
boost::asio::awaitable<zezuz::Result<std::vector<MemberListEntry>>> list_members_checked(CommandSession& session,
                                                                                         std::string library,
                                                                                         std::string file);
// The used part of the user space after QUSLMBR, undecoded. No session check.
boost::asio::awaitable<zezuz::Result<Bytes>> list_member_space(source_file::CheckedSession session, std::string library,
                                                               std::string file);
// Objects in host order; `object` may be a generic name or special value, the
// type is given without '*' ("ALL", "FILE").
boost::asio::awaitable<zezuz::Result<std::vector<ObjectListEntry>>> list_objects(CommandSession& session,
                                                                                 std::string object,
                                                                                 std::string library,
                                                                                 std::string object_type);
// The same on a checked session.
boost::asio::awaitable<zezuz::Result<std::vector<ObjectListEntry>>> list_objects(source_file::CheckedSession session,
                                                                                 std::string object,
                                                                                 std::string library,
                                                                                 std::string object_type);
// Creates QTEMP/REZOZEVE unless the session's flag says it exists, then sets
// the flag; `label` names the creation in failures.
boost::asio::awaitable<zezuz::Result<void>> ensure_list_space(source_file::CheckedSession session,
                                                              std::string_view label);
boost::asio::awaitable<zezuz::Result<Bytes>> read_user_space(source_file::CheckedSession session, std::uint32_t length);
boost::asio::awaitable<zezuz::Result<Bytes>> read_user_space_checked(CommandSession& session, std::uint32_t length);

// The used size of a QUSLMBR space ("QUSLOBJ" for object lists).
std::expected<std::uint32_t, std::string> parse_list_header(std::span<const std::uint8_t> bytes,
                                                            std::string_view api = "QUSLMBR");
std::expected<std::vector<MemberListEntry>, std::string> parse_member_list(std::span<const std::uint8_t> bytes,
                                                                           std::uint16_t channel_ccsid);
std::expected<std::vector<ObjectListEntry>, std::string> parse_object_list(std::span<const std::uint8_t> bytes,
                                                                           std::uint16_t channel_ccsid);

}  // namespace rudiv::qsys::session
