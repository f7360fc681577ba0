#pragma once
// The session of one role of the mount's start-up plan, started under the time
// limit the plan sets: a command session for the command roles, a file
// session for the others.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/service/file_service.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <variant>

namespace voduzo::filesystem::startup {

enum class StartupRole : std::uint8_t {
    MainCommand,
    MainFile,
    Content,
    SourceCommand,
    SourceFile,
    Directory,
    QsysCommand,
    QsysFile,
};

// "MainCommand", "MainFile", ...
std::string_view role_name(StartupRole role);
bool is_command_role(StartupRole role);

using RoleConnection = std::variant<rudiv::qsys::CommandSession, rudiv::ifs::FileServiceSession>;

// Opens the role's session without a time limit (the plan sets one): a
// command session for the command roles, a file session for the others.
boost::asio::awaitable<zezuz::Result<RoleConnection>> open_role_session(StartupRole role,
                                                                        const zezuz::SignedOnContext& context,
                                                                        const zezuz::connection::ServicePorts& ports);

// The connect's own error is passed on unchanged; running out of `limit` is
// the time-out result, which the plan words with role_timeout_error.
boost::asio::awaitable<rudiv::service::TimedStart<RoleConnection>> connect_role(
    StartupRole role, const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports,
    base::async::Clock& clock, base::async::Duration limit);

// "<role> service startup timed out" (kind timed out).
zezuz::ZezuzError role_timeout_error(StartupRole role);

}  // namespace voduzo::filesystem::startup
