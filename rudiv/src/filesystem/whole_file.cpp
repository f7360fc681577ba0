/*
 * Replaces the content of a remote file after finding out whether its path names a source member.
 * write_whole_file applies the path rule and the size limit first, then hands over to the member
 * or the IFS branch. The member branch validates the text, asks whether the member exists and
 * either rewrites or creates it. The IFS branch passes both flags to stat_entry and then sends the
 * bytes. Both branches end in a FileWriteOutcome.
 */
#include "rudiv/src/filesystem/whole_file.hpp"

#include "rudiv/src/filesystem/ifs/file_writes.hpp"

#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/virtual_file.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/qsys/session/source_member/member_operations.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/limits/limits.hpp"

namespace rudiv::filesystem {

namespace {

zezuz::ZezuzError text_error(std::string text) { return zezuz::error::from_message(std::move(text)); }

// The content as UTF-8 text, or the position where it stops being UTF-8.
std::expected<std::string, std::string> member_text(std::span<const std::uint8_t> content) {
    // Decoding serves only as the validity check; what is returned is a copy of the caller's own
    // bytes.
    auto checked = zezuz::ccsid::decode(content, 1208);
    if (checked) return std::string(content.begin(), content.end());
    std::string reason = checked.error();
    // The decoder names the CCSID first; the caller names the member.
    constexpr std::string_view prefix = "invalid UTF-8 data for CCSID 1208: ";
    // Cut only when it is really there, so a reason worded differently is passed on whole.
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return std::unexpected(std::move(reason));
}

// Whether the member exists: its attributes answer, or the file service says
// it is not found; any other failure is returned.
WriteTask<bool> member_exists(::rudiv::ifs::FileServiceSession& files, const std::string& native_path) {
    auto entry = co_await ::rudiv::ifs::path_attributes(files, native_path);
    if (entry) co_return true;
    // Only a not-found answer may become false. If another failure did, the caller would go on to
    // create a member that may well exist.
    if (qsys::is_not_found_message(entry.error()->display())) co_return false;
    co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));
}

}  // namespace

WriteTask<FileWriteOutcome> write_whole_file(qsys::CommandFileSessionPair pair, std::string path,
                                             std::span<const std::uint8_t> content, bool create, bool overwrite,
                                             std::optional<std::string> base_text) {
    // This rule looks at the path alone, so a refused path costs no host request.
    if (auto target = qsys::source_member_write_target(path); !target) co_return std::unexpected(target.error());
    auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) co_return std::unexpected(text_error(limit.error()));
    // Content of exactly the limit still passes. The check stands before the target lookup, so
    // oversized content is turned away without contacting the host.
    if (content.size() > *limit) co_return std::unexpected(text_error("file write exceeds maximum size"));
    auto member = co_await require_member_for_write(pair, path);
    if (!member) co_return std::unexpected(member.error());
    if (*member)
        co_return co_await write_whole_member(pair, std::move(path), std::move(**member), content, create, overwrite,
                                              std::move(base_text));
    co_return co_await write_file_content(pair.files, std::move(path), content, create, overwrite);
}

WriteTask<FileWriteOutcome> write_whole_member(qsys::CommandFileSessionPair pair, std::string path,
                                               qsys::QsysMemberPath member, std::span<const std::uint8_t> content,
                                               bool create, bool overwrite, std::optional<std::string> base_text) {
    auto text = member_text(content);
    if (!text) co_return std::unexpected(text_error("source-member content is not valid UTF-8: " + text.error()));
    // Whether a read gives back other text than this (the caller reads it
    // back then).
    const bool normalized = source_write::stored_lines(qsys::source_file::normalize_source_text(*text)) != *text;
    auto exists = co_await member_exists(pair.files, member.native_path);
    if (!exists) co_return std::unexpected(exists.error());
    // `normalized` has to be settled by now, because both writes below move the text away.
    // `created` starts as No and becomes Yes only after a creation has succeeded.
    FileWriteOutcome outcome{std::move(path), 0, true, normalized, Created::No};
    if (*exists) {
        // For an existing member only `overwrite` counts; `create` neither helps nor hinders.
        if (!overwrite) co_return std::unexpected(text_error("source member already exists and overwrite=false"));
        source_write::MemberWriteOptions options;
        // The base text matters only when rewriting. A missing member is created without looking
        // at it.
        options.expected_base = std::move(base_text);
        auto written = co_await source_write::run_member_write(
            pair, member.library, member.file, member.member, member.native_path, std::move(*text), std::move(options));
        if (!written) co_return std::unexpected(written.error());
        outcome.written = *written;
        co_return outcome;
    }
    // For a missing member the roles are reversed: `create` decides and `overwrite` alone is not
    // enough.
    if (!create) co_return std::unexpected(text_error("source member does not exist and create=false"));
    auto written =
        co_await qsys::session::source_member::create_member_with_text(pair, std::move(member), std::move(*text));
    if (!written) co_return std::unexpected(written.error());
    outcome.written = *written;
    outcome.created = Created::Yes;
    co_return outcome;
}

WriteTask<FileWriteOutcome> write_file_content(::rudiv::ifs::FileServiceSession& files, std::string path,
                                               std::span<const std::uint8_t> content, bool create, bool overwrite) {
    // write_whole_file has already sent members to the other branch, so a QSYS path that arrives
    // from there names something else. The check also covers direct callers.
    if (qsys::path_starts_in_qsys(path))
        co_return std::unexpected(text_error("QSYS libraries, containers, and objects cannot be created as files"));
    // Comes before the content, so an error here ends the call with no bytes sent. Its value tells
    // whether this call made the file.
    auto made = co_await ifs::stat_entry(files, path, create, overwrite);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // A file this call has just made is empty already: nothing to write.
    if (*made && content.empty())
        co_return FileWriteOutcome{std::move(path), 0, false, false, overwrite ? Created::Unknown : Created::Yes};
    // A file made a moment ago exists by now, so `*made` joins `overwrite` in the last argument;
    // with create alone, `overwrite` would be false for the call's own new file.
    auto written = co_await ::rudiv::ifs::virtual_file::write(std::nullopt, std::nullopt, files, path, content, false,
                                                              overwrite || *made);
    if (!written) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(written.error())));
    // Worked out from the flags, not from `*made`. With both set, the outcome does not say whether
    // a file was made or replaced.
    const auto created = create && overwrite ? Created::Unknown : create ? Created::Yes : Created::No;
    co_return FileWriteOutcome{std::move(path), *written, false, false, created};
}

}  // namespace rudiv::filesystem
