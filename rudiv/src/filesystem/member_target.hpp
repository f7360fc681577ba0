#pragma once
// Whether a remote path names a QSYS source member (directly, or through a
// symbolic link that makes a QSYS library or source file appear in the IFS) or
// an ordinary IFS entry, and the extra rules for writing. Reads only.

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace rudiv::filesystem {

// Absent: an ordinary IFS entry, existing or not.
using MemberTarget = zezuz::Result<std::optional<qsys::QsysMemberPath>>;

// The member that a QSYS name resolved from a link names. Fails when the name
// is not a member's, or when it does not read back as its own canonical path
// (ASCII letter case aside): such a name could stand for another object once
// converted to the path form. No host exchange.
MemberTarget member_from_resolved_name(std::string_view resolved);

boost::asio::awaitable<MemberTarget> require_member_target(qsys::CommandFileSessionPair pair, std::string path);
boost::asio::awaitable<MemberTarget> require_member_for_write(qsys::CommandFileSessionPair pair, std::string path);

}  // namespace rudiv::filesystem
