/*
 * Sends a member's whole text to the host if the member still has the version the text was based
 * on, and answers with the version the write left. The path runs through write_member_content: the
 * UTF-8 check, the pair's lock, the version check, the write, a read-back if the host changed the
 * text, a second version read, the record of the step and the cache invalidation. Everything from
 * the version check to the record shares one hold, so the two versions recorded enclose this
 * write. The failure messages follow the same order: up to the version check the member keeps its
 * old text, and after a successful write it holds the new one.
 */
#include "mount/src/filesystem/source/write/member_content.hpp"
#include "mount/src/filesystem/log_fields.hpp"

#include "rudiv/src/filesystem/session_pair_read.hpp"
#include "rudiv/src/filesystem/whole_file.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>

namespace voduzo::filesystem {

// The two sides keep the token in different types (bytes and char), so the stamp can't simply be
// compared with ==.
bool content_version_matches(const std::optional<ContentStamp>& stamp,
                             const rudiv::filesystem::RemoteVersion& version) {
    // Tested before the stamp, so even a write that accepts any version needs an existing member
    // that is not a directory.
    if (!version.exists || version.directory) return false;
    if (!stamp) return true;
    if (stamp->modified_seconds != version.modified_unix_seconds ||
        stamp->modified_nanoseconds != version.modified_nanoseconds)
        return false;
    // A token on one side only is a mismatch, even with equal times: equal times alone can't show
    // that the text is the same.
    if (!stamp->change_token || !version.change_token) return !stamp->change_token && !version.change_token;
    // The four-iterator form also compares lengths, so "12" does not match "123". The cast matters
    // where char is signed: the byte 0xC1 is 193 in the stamp but -63 as a char, and the two would
    // never be equal.
    return std::equal(stamp->change_token->begin(), stamp->change_token->end(), version.change_token->begin(),
                      version.change_token->end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

ContentStamp stamp_of_version(const rudiv::filesystem::RemoteVersion& version) {
    ContentStamp stamp{std::nullopt, version.modified_unix_seconds, version.modified_nanoseconds};
    if (version.change_token) stamp.change_token.emplace(version.change_token->begin(), version.change_token->end());
    return stamp;
}

}  // namespace voduzo::filesystem

namespace voduzo::filesystem::source::write {

using boost::asio::awaitable;
using rudiv::filesystem::RemoteVersion;

// The defaults cover MemberContent::Old; the branches replace both head and words, which must stay
// a matching pair.
void tell_failed_save(std::string_view path, std::string_view why, rudiv::source_write::MemberContent kept) {
    using rudiv::source_write::MemberContent;
    std::string_view head = " was not saved: ";
    std::string_view words = "The member keeps its old text.";
    if (kept == MemberContent::Unknown) {
        head = " may not have been saved: ";
        words = "The member holds either its old or its new text, never a mix.";
    } else if (kept == MemberContent::New) {
        head = " was written, but its save was not confirmed: ";
        words = "The member holds its new text.";
    }
    // These two phrases must stay in step with the wording used for Old and Unknown above, or the
    // reader is told the same thing twice.
    const bool said = why.find("keeps its old text") != why.npos || why.find("its old or its new text") != why.npos;
    static std::mutex mutex;
    // The line is put together from several insertions, which other threads' messages could split
    // without the one process-wide lock.
    std::lock_guard lock(mutex);
    std::cerr << "voduzo-mount: " << path << head << why;
    // With `why` as "timeout", the line ends "timeout. The member keeps its old text."; with
    // "timeout.", only a space is added, so the full stop isn't doubled.
    if (!said) std::cerr << (why.ends_with('.') ? " " : ". ") << words;
    std::cerr << std::endl;
}

namespace {

using rudiv::source_write::MemberContent;
using sessions::borrow;
using sessions::lock_pair;

// The version of the path on the locked pair (of the one member, not of its
// whole source file). A failure is told as a failed save when `kept` says
// which text the member then keeps.
awaitable<std::expected<RemoteVersion, NtStatus>> version_on_pair(SourceWriteContext& context,
                                                                  const std::string& path,
                                                                  std::optional<MemberContent> kept) {
    // The caller must already hold the pair's lock: write_member_content calls this twice within
    // its one hold.
    auto version = co_await rudiv::filesystem::remote_version(borrow(context.metadata), path);
    if (!version) {
        if (kept) tell_failed_save(path, "its version could not be read: " + version.error().display(), *kept);
        // The error is moved away here, so its text has to be taken for the message first.
        co_return std::unexpected(errors::status_for_failure(context.loss, std::move(version.error())));
    }
    co_return std::move(*version);
}

// A text that is not UTF-8 is no text a member can hold: refused before
// anything is sent, as a character outside the member's CCSID is, and told
// likewise.
bool refuse_non_utf8(std::string_view path, std::span<const std::uint8_t> content, bool tell) {
    // Returns true when the text is refused. `tell` only silences the message; the refusal itself
    // stands either way.
    auto checked = rudiv::source_member::validate_utf8(content);
    if (checked) return false;
    if (tell)
        tell_failed_save(path, "its text is not UTF-8 (" + std::string(checked.error()) + "); nothing was written",
                         MemberContent::Old);
    return true;
}

// For log fields only: a missing stamp and a stamp without a token both read "none".
std::string stamp_token(const std::optional<ContentStamp>& stamp) {
    return stamp && stamp->change_token ? std::string(stamp->change_token->begin(), stamp->change_token->end())
                                        : std::string("none");
}

}  // namespace

// The path is taken by value so that the coroutine owns it while suspended; version_on_pair only
// refers to it. No write happens here, hence MemberContent::Old for a failure.
awaitable<std::expected<RemoteVersion, NtStatus>> remote_entry(SourceWriteContext& context, std::string path) {
    auto hold = co_await lock_pair(context.metadata);
    co_return co_await version_on_pair(context, path, MemberContent::Old);
}

void reject_stale_write(std::string_view path, const std::optional<ContentStamp>& expected,
                        const RemoteVersion& current) {
    const std::string current_token = current.change_token.value_or("none");
    // Without a stamp, content_version_matches fails only for a member that is gone or is a
    // directory, so a refusal from write_member_content that lands here means one of those, and
    // there are no expected values to log.
    if (!expected) {
        QV_WARN(kSourceWriteLogTarget, "rejecting stale buffered source-member write", {"path", path},
                {"current_change_token", current_token},
                {"current_modified_unix_seconds", current.modified_unix_seconds},
                {"current_modified_nanoseconds", current.modified_nanoseconds});
        return;
    }
    QV_WARN(kSourceWriteLogTarget, "rejecting stale buffered source-member write", {"path", path},
            {"expected_change_token", stamp_token(expected)},
            {"expected_modified_unix_seconds", expected->modified_seconds},
            {"expected_modified_nanoseconds", expected->modified_nanoseconds}, {"current_change_token", current_token},
            {"current_modified_unix_seconds", current.modified_unix_seconds},
            {"current_modified_nanoseconds", current.modified_nanoseconds});
}

// `content` is only a view: the caller must keep its bytes alive and unchanged until the coroutine
// has finished. An error does not prove that the member is unchanged, since the steps after the
// write can fail too.
awaitable<std::expected<SourceMemberWrite, NtStatus>> write_member_content(SourceWriteContext& context,
                                                                           std::string path,
                                                                           std::span<const std::uint8_t> content,
                                                                           std::optional<ContentStamp> stamp,
                                                                           std::optional<std::string> base_text,
                                                                           bool tell) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto& clock = context.clock;
    const auto started = clock.now();

    if (refuse_non_utf8(path, content, tell)) co_return std::unexpected(errors::STATUS_ILLEGAL_CHARACTER);
    // The version is checked and written over under one hold of the pair, so
    // that of two write-backs based on one version (two handles, or a
    // handle's write beside its flush) the second finds the first one's
    // version and is refused, and each records the step from the version it
    // wrote over.
    auto hold = co_await lock_pair(context.metadata);
    const auto locked = clock.now();
    // Turns `tell` into the optional that version_on_pair expects: with `tell` false it gets
    // nullopt and stays silent.
    const auto told = [tell](MemberContent kept) { return tell ? std::optional(kept) : std::nullopt; };
    auto current = co_await version_on_pair(context, path, told(MemberContent::Old));
    if (!current) co_return std::unexpected(current.error());
    if (!content_version_matches(stamp, *current)) {
        // The refusal is already decided, so the pair is given back before logging and other users
        // don't wait for it.
        hold.release();
        reject_stale_write(path, stamp, *current);
        co_return std::unexpected(errors::STATUS_SHARING_VIOLATION);
    }
    const auto validated = clock.now();

    auto written = co_await rudiv::filesystem::write_whole_file(borrow(context.metadata), path, content, false, true,
                                                                std::move(base_text));
    if (!written) {
        // A failure that did not come from the member writer came before it
        // wrote anything.
        if (tell)
            tell_failed_save(path, written.error().display(),
                             rudiv::source_write::member_content_after(written.error()).value_or(MemberContent::Old));
        // A refusal of the text itself gets its own status: an overlong line becomes
        // STATUS_FILE_TOO_LARGE, any other text refusal STATUS_ILLEGAL_CHARACTER. Other failures
        // go on to the general mapping below, which consumes the error and so has to come last.
        if (auto refused = rudiv::source_write::text_refusal_after(written.error())) {
            co_return std::unexpected(refused == rudiv::source_write::TextRefusal::Kind::LineTooLong
                                          ? errors::STATUS_FILE_TOO_LARGE
                                          : errors::STATUS_ILLEGAL_CHARACTER);
        }
        co_return std::unexpected(errors::status_for_failure(context.loss, std::move(written.error())));
    }
    const auto wrote = clock.now();

    std::optional<std::string> read_back;
    // The caller's copy no longer equals the member once the host has normalized the text. It is
    // read under the same hold as the write, so the text and the version taken next belong
    // together.
    if (written->normalized) {
        auto read =
            co_await rudiv::filesystem::read_via_session_pair(borrow(context.metadata), path, context.size_limit);
        if (!read) {
            if (tell)
                tell_failed_save(path, "its text could not be read back: " + read.error().display(),
                                 MemberContent::New);
            // The new text is already on the host here, although the caller gets an error.
            co_return std::unexpected(errors::status_for_failure(context.loss, std::move(read.error())));
        }
        read_back = std::string(read->content.begin(), read->content.end());
    }
    const auto read_done = clock.now();

    auto after = co_await version_on_pair(context, path, told(MemberContent::New));
    if (!after) co_return std::unexpected(after.error());
    // The write reported success but the member can't be seen, so neither text can be promised and
    // the message says Unknown.
    if (!after->exists || after->directory) {
        if (tell) tell_failed_save(path, "the host did not show the member after the write", MemberContent::Unknown);
        co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    }
    const auto versioned = clock.now();
    // Recorded before the pair is given back: whoever reads the new version
    // next (a staleness check through the pair) finds the step that made it.
    if (context.record_own_write)
        if (auto status = context.record_own_write(path, stamp_of_version(*current), stamp_of_version(*after)))
            co_return std::unexpected(*status);
    // Held until the step is recorded, and no longer: the invalidation below runs without the
    // pair.
    hold.release();

    // Both callbacks are optional, and calling an empty std::function throws, hence the tests. A
    // status from either is returned although the member is written.
    if (context.invalidate_path)
        if (auto status = context.invalidate_path(path)) co_return std::unexpected(*status);

    // Each time is the gap between neighbouring marks. With started 0, locked 40, validated 60 and
    // wrote 260, lock_wait_us is 40, validation_us 20 and write_us 200. The lock wait includes the
    // UTF-8 check, and the total includes the invalidation.
    QV_DEBUG(kSourceWriteLogTarget, "completed asynchronous ZEZUZ source-member write", {"path", path},
             {"bytes", content.size()}, {"validation_us", whole_microseconds(validated - locked)},
             {"lock_wait_us", whole_microseconds(locked - started)},
             {"write_us", whole_microseconds(wrote - validated)},
             {"normalization_read_us", whole_microseconds(read_done - wrote)},
             {"post_write_version_us", whole_microseconds(versioned - read_done)},
             {"total_us", whole_microseconds(clock.now() - started)}, {"content_normalized", read_back.has_value()});
    co_return SourceMemberWrite{std::move(*after), std::move(read_back)};
}

}  // namespace voduzo::filesystem::source::write
