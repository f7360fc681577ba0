/*
 * Probes the two connections of a pair in turn and reports the storage query's error ahead of the
 * file service's.
 */
#include "rudiv/src/filesystem/session_check.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/storage/storage.hpp"

namespace rudiv::filesystem {

boost::asio::awaitable<zezuz::Result<void>> check_session_pair(zezuz::remote_command::RemoteCommandChannel& channel,
                                                               rudiv::ifs::FileServiceSession& files) {
    auto storage = co_await qsys::storage::retrieve_system_storage(channel);
    auto root = co_await rudiv::ifs::check_root_attributes(files);
    // Tested only after both requests have run; returning sooner would leave the file service
    // untried.
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    co_return root;
}

}  // namespace rudiv::filesystem
