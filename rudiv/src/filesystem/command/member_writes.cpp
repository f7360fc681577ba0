#include "rudiv/src/filesystem/command/member_writes.hpp"

#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"

namespace rudiv::filesystem::command {

using boost::asio::awaitable;

awaitable<base::Result<void>> write_member_text(qsys::CommandSession& command, ifs::FileServiceSession& files,
                                                const qsys::QsysMemberPath& member, std::string text,
                                                std::optional<std::string> base_text) {
    source_write::MemberWriteOptions options;
    options.expected_base = std::move(base_text);
    auto written = co_await source_write::run_member_write({command, files}, member.library, member.file, member.member,
                                                           member.native_path, std::move(text), std::move(options));
    if (!written) co_return std::unexpected(base::box<zezuz::ZezuzError>(std::move(written.error())));
    co_return base::Result<void>{};
}

awaitable<zezuz::Result<void>> remove_member(qsys::CommandSession& command, const qsys::QsysMemberPath& member) {
    if (auto names = qsys::validate_member_names(member.library, member.file, member.member); !names)
        co_return std::unexpected(zezuz::error::from_message(std::move(names.error())));
    auto source_file = co_await qsys::session::source_physical_file_metadata(command, member.library, member.file);
    if (!source_file) co_return std::unexpected(std::move(source_file.error()));
    auto reply = co_await qsys::session::run_cl_command(
        command, "RMVM FILE(" + member.library + "/" + member.file + ") MBR(" + member.member + ")");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto ok = qsys::check_command_return_code("delete source member", *reply); !ok)
        co_return std::unexpected(zezuz::error::from_message(std::move(ok.error())));
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::filesystem::command
