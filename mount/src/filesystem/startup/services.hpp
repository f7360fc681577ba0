#pragma once
// The start-up plan of a mount: the host connections the drive works with,
// opened after the sign-on and before the volume exists. The plan is the main
// command and file connections, then the dedicated sessions the options ask
// for; its roles are opened four at a time (see plan_runner.hpp) and collected
// into the connections the context is assembled from.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/startup/connect_role.hpp"
#include "mount/src/filesystem/startup/plan_runner.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace voduzo::filesystem::startup {

// The connections a plan opened, owned by the context from then on.
using StartedServices = ContextConnections;

// MainCommand, MainFile; Content with --dedicated-content-session; the source
// pair with --dedicated-source-session; `directory_session_count` Directory
// roles with --dedicated-directory-session when no IFS listing filter is set;
// and, when the layout reaches QSYS, one QsysCommand/QsysFile pair for each
// worker beyond the first. 2 to 15 roles.
std::vector<StartupRole> plan_roles(const FileSystemConfiguration& configuration, bool qsys_exposed);

// Opens the plan's roles (four at a time, each within `budgets.role`). On a
// failure every connection that did open is closed in plan order and the
// failure of the lowest plan index is returned: the role's own error, or the
// time-out "<role> service startup timed out".
boost::asio::awaitable<zezuz::Result<StartedServices>> start_authenticated_services(
    const zezuz::SignedOnContext& signed_on, const zezuz::connection::ServicePorts& ports,
    const FileSystemConfiguration& configuration, bool qsys_exposed, PlanBudgets budgets = {});

// Closes a complete set after a later start-up step failed: the main command
// job, the main file connection, the content connection, the source pair
// (job, then file), each directory connection, each QSYS pair (job, then
// file); each step within `budgets.close`, its outcome ignored. The
// connections stay in the record for the caller to drop.
boost::asio::awaitable<void> close_services(StartedServices& services, PlanBudgets budgets = {});

}  // namespace voduzo::filesystem::startup
