/*
 * Reads a path whole or in part, once require_member_target has told whether it names a source
 * member. Member text is turned into bytes, while other paths are read from the file service under
 * their native form. Ranges show the difference: the file service is asked for just the range,
 * whereas a member is read in full and then cut.
 */
#include "rudiv/src/filesystem/session_pair_read.hpp"

#include "rudiv/src/filesystem/command/member_text.hpp"
#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/ifs/virtual_file.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

#include <optional>

namespace rudiv::filesystem {

using boost::asio::awaitable;

namespace {

// Copies the bytes as they are, so lengths and offsets count UTF-8 bytes, not characters: an é
// takes two.
std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// An ordinary IFS file (QSYS paths never get here: the target rules refuse them).
awaitable<zezuz::Result<std::vector<std::uint8_t>>> read_ifs_file(
    rudiv::ifs::FileServiceSession& files, const std::string& path,
    std::optional<rudiv::ifs::virtual_file::ByteRange> range, std::uint64_t size_limit) {
    // The native form serves this request only; results carry the path as the caller wrote it.
    auto bytes = co_await rudiv::ifs::virtual_file::read(files, qsys::native_path_for(path), range, size_limit);
    if (!bytes) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(bytes.error())));
    co_return std::move(*bytes);
}

}  // namespace

awaitable<zezuz::Result<SessionPairRead>> read_via_session_pair(qsys::CommandFileSessionPair pair, std::string path,
                                                                std::uint64_t size_limit) {
    auto target = co_await require_member_target(pair, path);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (*target) {
        auto text = co_await command::read_member_text(pair.command, pair.files, **target, size_limit);
        if (!text) co_return std::unexpected(std::move(text.error()));
        co_return SessionPairRead{std::move(path), text_bytes(*text), true};
    }
    // Without a range the whole file is read, still under the size limit.
    auto bytes = co_await read_ifs_file(pair.files, path, std::nullopt, size_limit);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return SessionPairRead{std::move(path), std::move(*bytes), false};
}

awaitable<zezuz::Result<std::vector<std::uint8_t>>> read_range_via_session_pair(qsys::CommandFileSessionPair pair,
                                                                                std::string path, std::uint64_t offset,
                                                                                std::uint32_t length,
                                                                                std::uint64_t size_limit) {
    auto target = co_await require_member_target(pair, path);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (*target) {
        // The limit is given for the member's whole text, not for `length`, because even a
        // ten-byte range needs the full read.
        auto text = co_await command::read_member_text(pair.command, pair.files, **target, size_limit);
        if (!text) co_return std::unexpected(std::move(text.error()));
        // For a text of 100 bytes, offset 90 with length 20 gives the last 10 bytes, and offset
        // 100 gives none.
        co_return qsys::copy_clamped_range(text_bytes(*text), offset, length);
    }
    // ByteRange takes the length before the offset, the reverse of this function's parameters.
    co_return co_await read_ifs_file(pair.files, path, rudiv::ifs::virtual_file::ByteRange{length, offset}, size_limit);
}

}  // namespace rudiv::filesystem
