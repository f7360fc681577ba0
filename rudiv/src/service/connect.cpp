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

boost::asio::awaitable<zezuz::Result<qsys::CommandSession>> connect_command_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports, base::async::Clock& clock) {
    co_return co_await with_tls_startup_timeout("command", static_cast<bool>(ports.tls), clock,
                                                qsys::session::connect_command_session(context, ports.command_port));
}

boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>> connect_file_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports, base::async::Clock& clock) {
    co_return co_await with_tls_startup_timeout("file", static_cast<bool>(ports.tls), clock,
                                                ifs::connect(context, ports.file_port));
}

}  // namespace rudiv::service
