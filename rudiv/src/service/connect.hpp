#pragma once
// The two service connects of a signed-on user: the remote-command session
// (with its QSYS session state) and the file-service session, each on the
// port the caller's service options name. Neither retries. Over TLS the
// whole connect, from opening the connection to the last reply of its
// start-up exchanges, must end within 30 seconds; without TLS nothing here
// bounds it (callers that need a bound set their own). The caller may run
// both at once on one context.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace rudiv::service {

inline constexpr std::chrono::seconds kTlsStartupLimit{30};

// `connect` when TLS is off; with TLS on, `connect` within kTlsStartupLimit on
// `clock`, and when the limit passes first the connect is dropped (closing what
// it opened) and the error is a Connection error whose source is a TimedOut
// I/O error "TLS <label> startup timed out after 30 seconds".
template <class T>
boost::asio::awaitable<zezuz::Result<T>> with_tls_startup_timeout(std::string_view label, bool tls,
                                                                  base::async::Clock& clock,
                                                                  boost::asio::awaitable<zezuz::Result<T>> connect);

boost::asio::awaitable<zezuz::Result<qsys::CommandSession>> connect_command_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports,
    base::async::Clock& clock = base::async::steady_clock());

boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>> connect_file_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports,
    base::async::Clock& clock = base::async::steady_clock());

}  // namespace rudiv::service
