#include "rudiv/src/filesystem/command/member_text.hpp"

#include "rudiv/src/ifs/read.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace rudiv::filesystem::command {

using boost::asio::awaitable;

awaitable<zezuz::Result<std::string>> read_member_text(qsys::CommandSession& command,
                                                       rudiv::ifs::FileServiceSession& files,
                                                       const qsys::QsysMemberPath& member, std::uint64_t size_limit) {
    auto metadata = co_await qsys::session::source_file_metadata(command, member.library, member.file);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    if (!*metadata)
        co_return std::unexpected(zezuz::error::from_io_error(
            base::IoError(base::IoErrorKind::Unsupported, "QSYS object content is unavailable")));
    if (const auto ccsid = (*metadata)->ccsid) {
        if (auto codec = zezuz::ccsid::codec_for(*ccsid); !codec)
            co_return std::unexpected(zezuz::error::from_message(std::move(codec.error())));
    }
    auto document = co_await rudiv::ifs::read::read_source_document((*metadata)->record_length, files,
                                                                    member.native_path, size_limit);
    if (!document) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(document.error())));
    co_return std::string(document->bytes.begin(), document->bytes.end());
}

}  // namespace rudiv::filesystem::command
