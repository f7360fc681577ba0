#include "rudiv/src/filesystem/command/entries.hpp"

#include "rudiv/src/filesystem/command/member_text.hpp"
#include "rudiv/src/filesystem/command/member_writes.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/session/source_member/member_operations.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

namespace rudiv::filesystem::command {

using boost::asio::awaitable;

namespace {

zezuz::Result<std::uint64_t> largest_file_size() {
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) return std::unexpected(zezuz::error::from_message(std::move(max.error())));
    return *max;
}

}  // namespace

awaitable<zezuz::Result<ChangedEntry>> delete_member(qsys::CommandSession& command, std::string path,
                                                     const qsys::QsysMemberPath& member) {
    if (auto removed =
            co_await qsys::session::source_member::delete_member(command, member.library, member.file, member.member);
        !removed)
        co_return std::unexpected(std::move(removed.error()));
    co_return ChangedEntry{std::move(path), false, true};
}

awaitable<zezuz::Result<ChangedEntry>> truncate_member(qsys::CommandSession& command,
                                                       rudiv::ifs::FileServiceSession& files, std::string path,
                                                       const qsys::QsysMemberPath& member, std::uint64_t new_size) {
    auto max = largest_file_size();
    if (!max) co_return std::unexpected(std::move(max.error()));
    if (new_size > *max)
        co_return std::unexpected(
            zezuz::error::from_message("source size exceeds the " + std::to_string(*max) + " byte limit"));
    if (auto entry = co_await rudiv::ifs::path_attributes(files, member.native_path); !entry)
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));

    std::string text;
    if (new_size > 0) {
        auto limit = largest_file_size();
        if (!limit) co_return std::unexpected(std::move(limit.error()));
        auto current = co_await read_member_text(command, files, member, *limit);
        if (!current) co_return std::unexpected(std::move(current.error()));
        text = std::move(*current);
        text.resize(new_size, ' ');
        if (auto utf8 = source_member::validate_utf8(
                base::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            !utf8)
            co_return std::unexpected(
                zezuz::error::from_message("source truncation splits a UTF-8 character: " + utf8.error()));
    }
    if (auto written = co_await write_member_text(command, files, member, std::move(text)); !written)
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
    co_return ChangedEntry{std::move(path), false, true};
}

}  // namespace rudiv::filesystem::command
