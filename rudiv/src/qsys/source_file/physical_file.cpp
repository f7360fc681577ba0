#include "rudiv/src/qsys/source_file/physical_file.hpp"

namespace rudiv::qsys::source_file {

boost::asio::awaitable<zezuz::Result<void>> require_source_physical_file(RemoteCommandChannel& channel,
                                                                         SourceFileMetadataCache& cache,
                                                                         std::string library, std::string file) {
    if (auto same = check_cache_channel(cache, channel); !same) co_return std::unexpected(same.error());
    auto description = co_await retrieve_file_description(cache, channel, std::move(library), std::move(file));
    if (!description) co_return std::unexpected(description.error());
    if (!description->is_source)
        co_return std::unexpected(zezuz::error::from_message("database file is not a source physical file"));
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::qsys::source_file
