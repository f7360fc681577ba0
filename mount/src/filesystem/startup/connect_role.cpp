/*
 * Opens the session one start-up role calls for and returns either kind in the same variant.
 * is_command_role alone decides the kind. connect_role puts open_role_session under a deadline and
 * keeps an overrun apart from a connect error, while role_timeout_error words an overrun with
 * role_name.
 */
#include "mount/src/filesystem/startup/connect_role.hpp"

#include "rudiv/src/service/connect.hpp"
#include "base/async/deadline.hpp"

namespace voduzo::filesystem::startup {

boost::asio::awaitable<zezuz::Result<RoleConnection>> open_role_session(StartupRole role,
                                                                        const zezuz::SignedOnContext& context,
                                                                        const zezuz::connection::ServicePorts& ports) {
    if (is_command_role(role)) {
        auto command = co_await rudiv::service::connect_command_service(context, ports);
        if (!command) co_return std::unexpected(std::move(command.error()));
        co_return RoleConnection(std::move(*command));
    }
    auto files = co_await rudiv::service::connect_file_service(context, ports);
    if (!files) co_return std::unexpected(std::move(files.error()));
    co_return RoleConnection(std::move(*files));
}

std::string_view role_name(StartupRole role) {
    switch (role) {
        case StartupRole::MainCommand:
            return "MainCommand";
        case StartupRole::MainFile:
            return "MainFile";
        case StartupRole::Content:
            return "Content";
        case StartupRole::SourceCommand:
            return "SourceCommand";
        case StartupRole::SourceFile:
            return "SourceFile";
        case StartupRole::Directory:
            return "Directory";
        case StartupRole::QsysCommand:
            return "QsysCommand";
        case StartupRole::QsysFile:
            return "QsysFile";
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler that
    // checks enum switches can report a role that has no name.
    return "Unknown";
}

bool is_command_role(StartupRole role) {
    // A role not listed here gets a file session, and place() in services.cpp checks connections
    // against the same answer, so a new command role must be added here.
    return role == StartupRole::MainCommand || role == StartupRole::SourceCommand || role == StartupRole::QsysCommand;
}

boost::asio::awaitable<rudiv::service::TimedStart<RoleConnection>> connect_role(
    StartupRole role, const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports,
    base::async::Clock& clock, base::async::Duration limit) {
    auto started = co_await base::async::timeout(clock, limit, open_role_session(role, context, ports));
    // Only an overrun ends here; a failed connect is still a value, the inner result that the next
    // line passes on.
    if (!started) co_return std::unexpected(rudiv::service::StartTimedOut{});
    co_return std::move(*started);
}

zezuz::ZezuzError role_timeout_error(StartupRole role) {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::TimedOut, std::string(role_name(role)) + " service startup timed out"));
}

}  // namespace voduzo::filesystem::startup
