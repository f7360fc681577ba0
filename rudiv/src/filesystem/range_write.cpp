/*
 * Writes bytes at an offset into a remote file, whether an IFS file or a source member. The IFS
 * branch sends just the range, while a member is read whole, changed in memory and written back
 * whole. write_file_range checks path and size first, then lets require_member_for_write choose
 * the branch. Data is passed as a span, so the caller must keep the bytes alive until the awaited
 * task ends.
 */
#include "rudiv/src/filesystem/range_write.hpp"

#include "rudiv/src/filesystem/ifs/file_writes.hpp"
#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/filesystem/session_pair_read.hpp"
#include "rudiv/src/ifs/virtual_file.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/qsys/write_targets.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

namespace rudiv::filesystem {

namespace {

zezuz::ZezuzError range_write_error(std::string text) { return zezuz::error::from_message(std::move(text)); }

WriteTask<std::uint64_t> write_ifs_range(::rudiv::ifs::FileServiceSession& files, std::string path,
                                         std::span<const std::uint8_t> data, std::uint64_t offset, bool create,
                                         bool overwrite) {
    if (auto refused = qsys::reject_qsys_object_content(path); !refused)
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(refused.error())));
    // Must come before the write, because its answer feeds the overwrite flag below.
    auto exists = co_await ifs::stat_entry(files, path, create, overwrite);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    // With create alone, stat_entry has just made the file, so the write has to accept an existing
    // one: false || true. The absent second argument asks for no explicit file size.
    auto written = co_await ::rudiv::ifs::virtual_file::write(offset, std::nullopt, files, path, data, create,
                                                              overwrite || *exists);
    if (!written) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
    co_return *written;
}

// Returns the number of bytes the caller supplied, not the size of the member text that was sent.
WriteTask<std::uint64_t> write_member_range(qsys::CommandFileSessionPair pair, std::string path,
                                            qsys::QsysMemberPath member, std::span<const std::uint8_t> data,
                                            std::uint64_t offset, std::uint64_t limit) {
    auto read = co_await read_via_session_pair(pair, path, limit);
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::vector<std::uint8_t> text = std::move(read->content);
    // Copied before the splice changes `text` in place; it goes along with the write as the state
    // this edit was based on.
    const std::string base_text(text.begin(), text.end());
    if (auto spliced = check_range_write_within(text, offset, data, limit); !spliced)
        co_return std::unexpected(range_write_error(std::move(spliced.error())));
    // The whole text is checked, not the range, because a range may split a character: data ending
    // in C3 is valid when the byte after it is A9.
    if (auto valid = source_member::validate_utf8(text); !valid)
        co_return std::unexpected(range_write_error("source write does not produce valid UTF-8: " + valid.error()));
    const std::string normalized = qsys::source_file::normalize_source_text(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    // Views `normalized`, which therefore has to stay alive and unchanged until the write below
    // has finished.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(normalized.data()),
                                              normalized.size());
    auto written = co_await write_whole_member(pair, path, std::move(member), bytes, false, true, base_text);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Ten bytes written report 10, even if normalizing changed the length of the text.
    co_return data.size();
}

}  // namespace

// For callers that have only a file session: links are not resolved, and the flags ask for an
// existing file to be changed, not created.
WriteTask<std::uint64_t> write_ordinary_file_range(::rudiv::ifs::FileServiceSession& files, std::string path,
                                                   std::span<const std::uint8_t> data, std::uint64_t offset) {
    if (auto refused = qsys::reject_qsys_object_content(path); !refused)
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(refused.error())));
    auto written = co_await ::rudiv::ifs::virtual_file::write(offset, std::nullopt, files, path, data, false, true);
    if (!written) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
    co_return *written;
}

WriteTask<std::uint64_t> write_file_range(qsys::CommandSession& command, ::rudiv::ifs::FileServiceSession& files,
                                          std::string path, std::span<const std::uint8_t> data, std::uint64_t offset,
                                          bool create, bool overwrite) {
    // A path that is itself in QSYS must be a valid member target; this is settled from the text
    // before any host exchange.
    if (qsys::path_starts_in_qsys(path))
        if (auto target = qsys::source_member_write_target(path); !target)
            co_return std::unexpected(std::move(target.error()));
    auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) co_return std::unexpected(range_write_error(std::move(limit.error())));
    // Data of exactly the limit passes. For a member the limit is applied again to the spliced
    // text, since a short range at a high offset can also exceed it.
    if (data.size() > *limit) co_return std::unexpected(range_write_error("file write exceeds maximum size"));

    const qsys::CommandFileSessionPair pair{command, files};
    auto member = co_await require_member_for_write(pair, path);
    if (!member) co_return std::unexpected(std::move(member.error()));
    // The create and overwrite flags matter in this branch only; a member is read first and then
    // replaced.
    if (!*member) co_return co_await write_ifs_range(files, std::move(path), data, offset, create, overwrite);
    co_return co_await write_member_range(pair, std::move(path), std::move(**member), data, offset, *limit);
}

}  // namespace rudiv::filesystem
