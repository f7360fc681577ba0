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

namespace rudiv::filesystem {

// Absent: an ordinary IFS entry, existing or not.
using MemberTarget = zezuz::Result<std::optional<qsys::QsysMemberPath>>;

boost::asio::awaitable<MemberTarget> require_member_target(qsys::CommandFileSessionPair pair, std::string path);
boost::asio::awaitable<MemberTarget> require_member_for_write(qsys::CommandFileSessionPair pair,
                                                              std::string path);

}  // namespace rudiv::filesystem
