#pragma once
// The member side of the drive's writes: replacing a member's text through the
// member writer, and removing a member.

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace rudiv::filesystem::command {

// The member writer's error as a general error value (its text unchanged).
// `base_text`: the text the caller read, when it has one (see the member writer).
boost::asio::awaitable<base::Result<void>> write_member_text(qsys::CommandSession& command,
                                                             ifs::FileServiceSession& files,
                                                             const qsys::QsysMemberPath& member, std::string text,
                                                             std::optional<std::string> base_text = std::nullopt);

}  // namespace rudiv::filesystem::command
