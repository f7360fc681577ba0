#include "rudiv/src/service/connect.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "base/async/deadline.hpp"

#include <string>

namespace rudiv::service {

template <class T>
boost::asio::awaitable<zezuz::Result<T>> with_tls_startup_timeout(std::string_view label, bool tls,
                                                                  base::async::Clock& clock,
                                                                  boost::asio::awaitable<zezuz::Result<T>> connect) {
    if (!tls) co_return co_await std::move(connect);
    auto raced = co_await base::async::timeout(clock, kTlsStartupLimit, std::move(connect));
    if (raced) co_return std::move(*raced);
    const std::string text = "TLS " + std::string(label) + " startup timed out after " +
                             zezuz::authentication::describe_budget(kTlsStartupLimit);
    co_return std::unexpected(zezuz::error::with_category(zezuz::error::ErrorCategory::Connection,
                                                          base::IoError(base::IoErrorKind::TimedOut, text)));
}

template boost::asio::awaitable<zezuz::Result<qsys::CommandSession>> with_tls_startup_timeout(
    std::string_view, bool, base::async::Clock&, boost::asio::awaitable<zezuz::Result<qsys::CommandSession>>);
template boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>> with_tls_startup_timeout(
    std::string_view, bool, base::async::Clock&, boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>>);

// Not coroutines themselves: without TLS the caller awaits the connect as it
// is; with TLS, the connect inside its limit.
boost::asio::awaitable<zezuz::Result<qsys::CommandSession>> connect_command_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports, base::async::Clock& clock) {
    auto connect = qsys::session::connect_command_session(context, ports.command_port);
    if (!ports.tls) return connect;
    return with_tls_startup_timeout("command", true, clock, std::move(connect));
}

boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>> connect_file_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports, base::async::Clock& clock) {
    auto connect = ifs::connect(context, ports.file_port);
    if (!ports.tls) return connect;
    return with_tls_startup_timeout("file", true, clock, std::move(connect));
}

}  // namespace rudiv::service
