#include "rudiv/src/qsys/session/source_write/member_write.hpp"

namespace rudiv::source_write {

boost::asio::awaitable<zezuz::Result<std::uint64_t>> run_member_write(qsys::CommandFileSessionPair pair,
                                                                      std::string library, std::string source_file,
                                                                      std::string member, std::string path,
                                                                      std::string text, MemberWriteOptions options) {
    co_return co_await rewrite_member(pair, std::move(library), std::move(source_file), std::move(member),
                                      std::move(path), std::move(text), std::move(options));
}

boost::asio::awaitable<zezuz::Result<std::uint64_t>> rewrite_member(qsys::CommandFileSessionPair, std::string,
                                                                    std::string, std::string, std::string, std::string,
                                                                    MemberWriteOptions) {
    co_return std::unexpected(zezuz::error::from_message("source-member write is not implemented"));
}

std::optional<MemberContent> member_content_after(const base::Error&) { return std::nullopt; }

}  // namespace rudiv::source_write
