/*
 * Each operation makes its file server calls, turns the first failure into this layer's error
 * type, and otherwise answers with a ChangedEntry that takes over the path and says whether the
 * entry is a directory.
 */
#include "rudiv/src/filesystem/ifs/entries.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/virtual_file.hpp"

#include <span>

namespace rudiv::filesystem::ifs {

using boost::asio::awaitable;

namespace {

zezuz::ZezuzError entry_failure(base::BoxedError error) { return zezuz::error::from_boxed_error(std::move(error)); }

}  // namespace

awaitable<zezuz::Result<ChangedEntry>> create_directory(rudiv::ifs::FileServiceSession& files, std::string path) {
    if (auto created = co_await rudiv::ifs::create_directory(files, path); !created)
        co_return std::unexpected(entry_failure(std::move(created.error())));
    co_return ChangedEntry{std::move(path), true, false};
}

awaitable<zezuz::Result<ChangedEntry>> delete_path(rudiv::ifs::FileServiceSession& files, std::string path,
                                                   bool recursive) {
    // Whether the entry is a directory has to be learned before the removal, since afterwards
    // there is nothing left to ask about.
    auto entry = co_await rudiv::ifs::path_attributes(files, path);
    if (!entry) co_return std::unexpected(entry_failure(std::move(entry.error())));
    const bool directory = entry->is_directory();
    // The path is passed without a move because the result still needs it.
    if (auto removed = co_await rudiv::ifs::remove_tree(files, path, recursive); !removed)
        co_return std::unexpected(entry_failure(std::move(removed.error())));
    co_return ChangedEntry{std::move(path), directory, false};
}

awaitable<zezuz::Result<ChangedEntry>> truncate_file(rudiv::ifs::FileServiceSession& files, std::string path,
                                                     std::uint64_t new_size) {
    // No offset and an empty span mean that no bytes are sent and new_size alone takes effect; 0
    // empties the file.
    auto written = co_await rudiv::ifs::virtual_file::write(std::nullopt, new_size, files, path,
                                                            std::span<const std::uint8_t>{}, false, true);
    if (!written) co_return std::unexpected(entry_failure(std::move(written.error())));
    co_return ChangedEntry{std::move(path), false, false};
}

}  // namespace rudiv::filesystem::ifs
