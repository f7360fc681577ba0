#include "rudiv/src/service/file_service.hpp"

#include "base/async/deadline.hpp"

namespace rudiv::service {

boost::asio::awaitable<TimedStart<ifs::FileServiceSession>> start_file_service(const zezuz::SignedOnContext& context,
                                                                               std::uint16_t file_port,
                                                                               base::async::Clock& clock,
                                                                               base::async::Duration limit) {
    auto started = co_await base::async::timeout(clock, limit, ifs::connect(context, file_port));
    if (!started) co_return std::unexpected(StartTimedOut{});
    co_return std::move(*started);
}

}  // namespace rudiv::service
