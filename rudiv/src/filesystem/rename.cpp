/*
 * Picks the host route for a rename by looking at both paths. When neither starts in QSYS the file
 * service does the work; otherwise both must parse as members, and the command session does it.
 * Each branch hands back the paths it was given, together with what it learned on the way: the
 * member's type, or whether the IFS entry is a directory.
 */
#include "rudiv/src/filesystem/rename.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/session/source_member/member_operations.hpp"

namespace rudiv::filesystem {

boost::asio::awaitable<zezuz::Result<RenameOutcome>> rename_path(qsys::CommandSession& command,
                                                                 ::rudiv::ifs::FileServiceSession& files,
                                                                 std::string from, std::string to, bool replace) {
    // One QSYS side is enough to leave the IFS branch, so a rename across the boundary never
    // reaches the file service.
    if (!qsys::path_starts_in_qsys(from) && !qsys::path_starts_in_qsys(to))
        co_return co_await rename_ifs_path(files, std::move(from), std::move(to), replace);
    auto source = qsys::parse_native_path(from);
    // The destination is parsed only if the source was. Either one missing leads to the same
    // refusal, before any request is sent.
    auto destination = source ? qsys::parse_native_path(to) : std::nullopt;
    if (!source || !destination)
        co_return std::unexpected(
            zezuz::error::from_message("QSYS libraries, containers, and objects cannot be renamed"));
    co_return co_await rename_member_path(command, std::move(from), std::move(to), std::move(*source),
                                          std::move(*destination));
}

boost::asio::awaitable<zezuz::Result<RenameOutcome>> rename_member_path(qsys::CommandSession& command, std::string from,
                                                                        std::string to, qsys::QsysMemberPath source,
                                                                        qsys::QsysMemberPath destination) {
    // `from` and `to` are not moved here because the outcome still needs them; the parsed paths
    // are given up.
    auto type = co_await qsys::session::source_member::rename_or_retype_member(command, from, to, std::move(source),
                                                                               std::move(destination));
    if (!type) co_return std::unexpected(type.error());
    co_return RenameOutcome{std::move(from), std::move(to), std::move(*type), true, false};
}

boost::asio::awaitable<zezuz::Result<RenameOutcome>> rename_ifs_path(::rudiv::ifs::FileServiceSession& files,
                                                                     std::string from, std::string to, bool replace) {
    // The attributes must be read before the rename, since afterwards `from` no longer names the
    // entry and its directory flag would be lost. A failure here also means that no rename is
    // sent.
    auto entry = co_await ::rudiv::ifs::path_attributes(files, from);
    if (!entry) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));
    auto renamed = co_await ::rudiv::ifs::rename(files, from, to, replace);
    if (!renamed) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(renamed.error())));
    co_return RenameOutcome{std::move(from), std::move(to), std::nullopt, false, entry->is_directory()};
}

}  // namespace rudiv::filesystem
