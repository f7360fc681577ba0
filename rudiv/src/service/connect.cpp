#include "rudiv/src/service/connect.hpp"

namespace rudiv::service {

boost::asio::awaitable<zezuz::Result<qsys::CommandSession>> connect_command_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports) {
    co_return co_await qsys::session::connect_command_session(context, ports.command_port);
}

boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>> connect_file_service(
    const zezuz::SignedOnContext& context, const zezuz::connection::ServicePorts& ports) {
    co_return co_await ifs::connect(context, ports.file_port);
}

}  // namespace rudiv::service
