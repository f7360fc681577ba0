#include "rudiv/src/filesystem/entries.hpp"

#include "rudiv/src/enrichment/directory_entries.hpp"
#include "rudiv/src/filesystem/command/entries.hpp"
#include "rudiv/src/filesystem/ifs/entries.hpp"
#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

namespace rudiv::filesystem {

using boost::asio::awaitable;

awaitable<zezuz::Result<ChangedEntry>> create_directory(rudiv::ifs::FileServiceSession& files, std::string path) {
    if (qsys::path_starts_in_qsys(path))
        co_return std::unexpected(
            zezuz::error::from_message("QSYS libraries and containers cannot be created as directories"));
    co_return co_await filesystem::ifs::create_directory(files, std::move(path));
}

awaitable<zezuz::Result<FileWriteOutcome>> create_empty_file(qsys::CommandFileSessionPair pair, std::string path) {
    co_return co_await write_whole_file(pair, std::move(path), {}, true, false);
}

awaitable<zezuz::Result<FileWriteOutcome>> create_empty_ordinary_file(::rudiv::ifs::FileServiceSession& files,
                                                                      std::string path) {
    co_return co_await write_file_content(files, std::move(path), {}, true, false);
}

awaitable<zezuz::Result<ChangedEntry>> delete_path(std::string path, qsys::CommandFileSessionPair pair,
                                                   bool recursive) {
    if (auto member = qsys::parse_native_path(path))
        co_return co_await command::delete_member(pair.command, std::move(path), *member);
    if (qsys::path_starts_in_qsys(path))
        co_return std::unexpected(
            zezuz::error::from_message("QSYS libraries, containers, and objects cannot be deleted"));
    co_return co_await filesystem::ifs::delete_path(pair.files, std::move(path), recursive);
}

awaitable<zezuz::Result<ChangedEntry>> truncate_file(qsys::CommandFileSessionPair pair, std::string path,
                                                     std::uint64_t new_size) {
    if (auto target = qsys::source_member_write_target(path); !target)
        co_return std::unexpected(std::move(target.error()));
    auto member = co_await require_member_for_write(pair, path);
    if (!member) co_return std::unexpected(std::move(member.error()));
    if (*member)
        co_return co_await command::truncate_member(pair.command, pair.files, std::move(path), **member, new_size);
    co_return co_await filesystem::ifs::truncate_file(pair.files, std::move(path), new_size);
}

awaitable<zezuz::Result<enrichment::ListingResult>> entry_metadata(std::string path, qsys::CommandFileSessionPair pair,
                                                                   bool extended_names, bool ordinary_folder) {
    co_return co_await enrichment::describe_linked_entry(pair, std::move(path), extended_names, ordinary_folder);
}

}  // namespace rudiv::filesystem
