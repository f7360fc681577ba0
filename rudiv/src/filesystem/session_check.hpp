#pragma once
// Whether a worker's command/file session pair still works: one storage query
// on the command channel, then one attribute request on the file service.

#include "rudiv/src/ifs/session.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

namespace rudiv::filesystem {

// Runs both requests, one after the other, whatever the first one's outcome,
// so each connection is exercised. The first failure is the result.
boost::asio::awaitable<zezuz::Result<void>> check_session_pair(zezuz::remote_command::RemoteCommandChannel& channel,
                                                               rudiv::ifs::FileServiceSession& files);

}  // namespace rudiv::filesystem
