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

}  // namespace rudiv::filesystem::command
