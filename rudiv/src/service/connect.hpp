#pragma once
// The two service connects of a signed-on user: the remote-command session
// (with its QSYS session state) and the file-service session, each on the
// port the caller's service options name. Neither retries; the caller bounds
// the time and may run both at once on one context.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace rudiv::service {

boost::asio::awaitable<zezuz::Result<qsys::CommandSession>> connect_command_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports);

boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>> connect_file_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports);

}  // namespace rudiv::service
