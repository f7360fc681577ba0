#include "rudiv/src/filesystem/entries.hpp"

#include "rudiv/src/enrichment/directory_entries.hpp"
#include "rudiv/src/filesystem/ifs/entries.hpp"
#include "rudiv/src/qsys/paths.hpp"

namespace rudiv::filesystem {

using boost::asio::awaitable;

awaitable<zezuz::Result<ChangedEntry>> create_directory(rudiv::ifs::FileServiceSession& files, std::string path) {
    if (qsys::path_starts_in_qsys(path))
        co_return std::unexpected(
            zezuz::error::from_message("QSYS libraries and containers cannot be created as directories"));
    co_return co_await filesystem::ifs::create_directory(files, std::move(path));
}

awaitable<zezuz::Result<enrichment::ListingResult>> entry_metadata(std::string path, qsys::CommandFileSessionPair pair,
                                                                   bool extended_names) {
    auto described = co_await enrichment::enrich_directory_entries(pair, std::move(path), extended_names);
    if (!described) co_return std::unexpected(zezuz::error::from_message(std::move(described.error())));
    co_return std::move(*described);
}

}  // namespace rudiv::filesystem
