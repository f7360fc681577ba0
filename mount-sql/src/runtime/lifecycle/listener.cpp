#include "mount-sql/src/runtime/lifecycle/listener.hpp"

#include "mount-sql/src/ipc/windows/private_access.hpp"

namespace mount_sql::runtime::lifecycle {

base::Result<PipeListener> bind_listener(const boost::asio::any_io_executor& executor,
                                         const std::string& socket_directory, const std::string& pipe_name,
                                         uid_t own_uid) {
    platform::local_pipe::PeerCheck check = [own_uid](const platform::local_pipe::PeerCredentials& peer) {
        return ipc::windows::verify_pipe_peer(peer, std::nullopt, own_uid).has_value();
    };
    auto pipe = platform::local_pipe::PipeListener::bind_in(executor, socket_directory, pipe_name, std::move(check));
    if (!pipe) return std::unexpected(pipe.error());
    return PipeListener{std::move(*pipe)};
}

base::async::Awaitable<base::Result<platform::local_pipe::Socket>> listen_pipe(PipeListener& listener) {
    if (!listener.pipe) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, "Listener closed"));
    co_return co_await listener.pipe->accept();
}

}  // namespace mount_sql::runtime::lifecycle
