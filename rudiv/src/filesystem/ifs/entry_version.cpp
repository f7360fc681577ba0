/*
 * One attribute request is turned into a RemoteVersion, with a not-found reply becoming an
 * ordinary answer and not an error.
 */
#include "rudiv/src/filesystem/ifs/entry_version.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/paths.hpp"

namespace rudiv::filesystem::ifs {

boost::asio::awaitable<zezuz::Result<RemoteVersion>> entry_version(rudiv::ifs::FileServiceSession& files,
                                                                   std::string path) {
    // The native form serves the request alone; the version carries the path as the caller spelled
    // it.
    auto entry = co_await rudiv::ifs::path_attributes(files, qsys::native_path_for(path));
    if (!entry) {
        const std::string text = entry.error()->display();
        // The match is this narrow so that, say, a refused access or a lost connection is not
        // taken for an absent file.
        if (text.find("file not found") != std::string::npos || text.find("path not found") != std::string::npos)
            co_return missing_version(path);
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));
    }
    RemoteVersion version;
    version.path = std::move(path);
    version.exists = true;
    version.directory = entry->is_directory();
    version.size = entry->size;
    version.modified_unix_seconds = entry->modified_seconds;
    version.modified_nanoseconds = entry->modified_nanos;
    co_return version;
}

}  // namespace rudiv::filesystem::ifs
