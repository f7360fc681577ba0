#include "rudiv/src/filesystem/file_writes.hpp"

#include "rudiv/src/filesystem/command/member_writes.hpp"
#include "rudiv/src/filesystem/ifs/file_writes.hpp"
#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/virtual_file.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/qsys/write_targets.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

namespace rudiv::filesystem {

using boost::asio::awaitable;

namespace {

zezuz::ZezuzError refusal(std::string text) { return zezuz::error::from_message(std::move(text)); }

Created ifs_created(bool create, bool overwrite) {
    if (create && overwrite) return Created::Unknown;
    return create ? Created::Yes : Created::No;
}

// ADDPFM, the text, and the member removed again when the text cannot be written.
awaitable<zezuz::Result<void>> create_member(qsys::CommandFileSessionPair pair, const qsys::QsysMemberPath& member,
                                             std::string text) {
    const std::string& type = *member.source_type;
    if (auto identity = qsys::validate_member_identity(member.library, member.file, member.member, type); !identity)
        co_return std::unexpected(refusal(std::move(identity.error())));
    auto source_file = co_await qsys::session::source_physical_file_metadata(pair.command, member.library, member.file);
    if (!source_file) co_return std::unexpected(std::move(source_file.error()));
    auto added =
        co_await qsys::session::run_cl_command(pair.command, "ADDPFM FILE(" + member.library + "/" + member.file +
                                                                 ") MBR(" + member.member + ") SRCTYPE(" + type + ")");
    if (!added) co_return std::unexpected(std::move(added.error()));
    if (auto ok = qsys::check_command_return_code("create source member", *added); !ok)
        co_return std::unexpected(refusal(std::move(ok.error())));

    auto written = co_await command::write_member_text(pair.command, pair.files, member, std::move(text));
    if (written) co_return zezuz::Result<void>{};
    auto removed = co_await command::remove_member(pair.command, member);
    if (removed) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
    co_return std::unexpected(
        refusal(written.error()->display() +
                "; additionally could not remove the incomplete source member: " + removed.error().display()));
}

awaitable<zezuz::Result<WriteOutcome>> write_member(qsys::CommandFileSessionPair pair, std::string path,
                                                    const qsys::QsysMemberPath& member,
                                                    std::span<const std::uint8_t> content, bool create, bool overwrite,
                                                    std::optional<std::string> base_text) {
    if (auto utf8 = source_member::validate_utf8(content); !utf8)
        co_return std::unexpected(refusal("source-member content is not valid UTF-8: " + utf8.error()));
    std::string text(content.begin(), content.end());
    const bool normalized = qsys::source_file::normalize_source_text(text) != text;

    auto entry = co_await rudiv::ifs::path_attributes(pair.files, member.native_path);
    if (!entry && !qsys::is_not_found_message(entry.error()->display()))
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));
    WriteOutcome outcome{std::move(path), WriteTargetKind::SourceMember, normalized, Created::No};
    if (entry) {
        if (!overwrite) co_return std::unexpected(refusal("source member already exists and overwrite=false"));
        auto written = co_await command::write_member_text(pair.command, pair.files, member, std::move(text),
                                                           std::move(base_text));
        if (!written) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
        co_return outcome;
    }
    if (!create) co_return std::unexpected(refusal("source member does not exist and create=false"));
    if (!member.source_type)
        co_return std::unexpected(refusal("new source members require a friendly name with a source-type extension"));
    if (auto created = co_await create_member(pair, member, std::move(text)); !created)
        co_return std::unexpected(std::move(created.error()));
    outcome.created = Created::Yes;
    co_return outcome;
}

awaitable<zezuz::Result<WriteOutcome>> write_ifs_file(rudiv::ifs::FileServiceSession& files, std::string path,
                                                      std::span<const std::uint8_t> content, bool create,
                                                      bool overwrite) {
    auto made = co_await ifs::stat_entry(files, path, create, overwrite);
    if (!made) co_return std::unexpected(std::move(made.error()));
    auto written = co_await rudiv::ifs::virtual_file::write(std::nullopt, std::nullopt, files, path, content, false,
                                                            overwrite || *made);
    if (!written) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
    co_return WriteOutcome{std::move(path), WriteTargetKind::IfsFile, false, ifs_created(create, overwrite)};
}

}  // namespace

awaitable<zezuz::Result<WriteOutcome>> write_whole_file(qsys::CommandFileSessionPair pair, std::string path,
                                                        std::span<const std::uint8_t> content, bool create,
                                                        bool overwrite, std::optional<std::string> base_text) {
    if (auto target = qsys::source_member_write_target(path); !target)
        co_return std::unexpected(std::move(target.error()));
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) co_return std::unexpected(refusal(std::move(max.error())));
    if (content.size() > *max) co_return std::unexpected(refusal("file write exceeds maximum size"));

    auto member = co_await require_member_for_write(pair, path);
    if (!member) co_return std::unexpected(std::move(member.error()));
    if (*member)
        co_return co_await write_member(pair, std::move(path), **member, content, create, overwrite,
                                        std::move(base_text));
    co_return co_await write_ifs_file(pair.files, std::move(path), content, create, overwrite);
}

}  // namespace rudiv::filesystem
