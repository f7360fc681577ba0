/*
 * Prepares the target of a later write by creating an empty file where the flags call for one, and
 * tells the caller whether it did.
 */
#include "rudiv/src/filesystem/ifs/file_writes.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

#include <span>

namespace rudiv::filesystem::ifs {

boost::asio::awaitable<zezuz::Result<bool>> stat_entry(rudiv::ifs::FileServiceSession& files, std::string path,
                                                       bool create, bool overwrite) {
    if (!create) co_return false;
    if (overwrite) {
        // Looking first keeps the content of an existing file, and a failure other than not-found
        // stops before anything is created.
        auto entry = co_await rudiv::ifs::path_attributes(files, path);
        if (entry) co_return false;
        if (!qsys::is_not_found_message(entry.error()->display()))
            co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));
    }
    // Creation without overwrite means that a file which appeared after the attribute request
    // makes this fail and is not emptied.
    auto created =
        co_await rudiv::ifs::write::replace_file_content(files, path, std::span<const std::uint8_t>{}, true, false);
    if (!created) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(created.error())));
    co_return true;
}

}  // namespace rudiv::filesystem::ifs
