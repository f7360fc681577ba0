#include "rudiv/src/qsys/session/source_write/member_write.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/qsys/session/source_write/alignment.hpp"
#include "rudiv/src/qsys/session/source_write/restore.hpp"
#include "rudiv/src/qsys/session/source_write/statements.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/log/log.hpp"
#include "base/siphash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

namespace rudiv::source_write {
namespace {

using boost::asio::awaitable;
using Result = zezuz::Result<std::uint64_t>;

constexpr std::string_view kMemberWriteLogTarget = "rudiv::source_write";
namespace sw = qsys::session::source_write;

// The source of every error a member write returns: what the member holds
// afterwards, beside the error that ended the write.
class MemberWriteError final : public base::Error {
public:
    MemberWriteError(MemberContent content, base::BoxedError cause) : content_(content), cause_(std::move(cause)) {}
    std::string display() const override { return cause_->display(); }
    std::string debug() const override { return "MemberWriteError(" + cause_->debug() + ")"; }
    const base::Error* source() const override { return cause_.get(); }
    MemberContent content() const { return content_; }

private:
    MemberContent content_;
    base::BoxedError cause_;
};

// A new text the member's records cannot hold, refused before anything was
// written.
class TextRefusalError final : public base::Error {
public:
    TextRefusalError(std::string member, TextRefusal refusal)
        : member_(std::move(member)), refusal_(std::move(refusal)) {}
    std::string display() const override {
        const auto line = refusal_.kind == TextRefusal::Kind::LineTooLong
                              ? fmt::format("line {} is too long: it {}", refusal_.line, refusal_.reason)
                              : fmt::format("line {}: {}", refusal_.line, refusal_.reason);
        return fmt::format("source member {}, {}; nothing was written. The member keeps its old text.", member_,
                           line);
    }
    std::string debug() const override { return "TextRefusalError(" + display() + ")"; }
    TextRefusal::Kind kind() const { return refusal_.kind; }

private:
    std::string member_;
    TextRefusal refusal_;
};

zezuz::ZezuzError tagged(zezuz::ZezuzError error, MemberContent content) {
    const auto category = error.category();
    const auto kind = error.conflict_kind();
    const auto os_code = error.os_code();
    const auto host_code = error.host_code();
    return zezuz::ZezuzError(category, kind, os_code,
                             base::box<MemberWriteError>(content, base::box<zezuz::ZezuzError>(std::move(error))),
                             host_code);
}

zezuz::ZezuzError failure(std::string text, MemberContent content) {
    return tagged(zezuz::error::from_message(std::move(text)), content);
}

zezuz::ZezuzError boxed_failure(base::BoxedError error, MemberContent content) {
    return tagged(zezuz::error::from_boxed_error(std::move(error)), content);
}

struct Target {
    qsys::CommandFileSessionPair pair;
    std::string library, source_file, member, path;
    base::async::Clock& clock;

    zezuz::remote_command::RemoteCommandChannel& channel() const { return pair.command.channel; }
    ifs::FileServiceSession& files() const { return pair.files; }
    std::string qualified() const { return fmt::format("{}/{}({})", library, source_file, member); }
    std::string lock_object() const { return fmt::format("{}/{} *FILE *EXCLRD {}", library, source_file, member); }
};

zezuz::ZezuzError changed_since_read(const Target& target) {
    auto text = fmt::format("source member {} changed since it was read; nothing was written", target.qualified());
    return tagged(zezuz::ZezuzError(zezuz::ErrorCategory::Conflict, zezuz::ConflictKind::Other, std::nullopt,
                                    base::text_error(std::move(text))),
                  MemberContent::Old);
}

// Share mode of an open that lets other jobs read, not write.
constexpr std::uint16_t kShareReadersOnly = 2;

// Texts are compared, and changed lines found, as the records keep them: a
// rewrite with the text the member holds changes nothing, and no record's
// date moves for blanks.
bool same_lines(std::string_view a, std::string_view b) { return stored_lines(a) == stored_lines(b); }

struct MemberRead {
    std::string text;
    std::optional<std::uint16_t> ccsid;
};

// The member's text, retried while the member is in use by another job.
awaitable<base::Result<MemberRead>> read_member(const Target& target, std::uint64_t record_length) {
    auto doc = co_await ifs::read::read_source_document_retrying(
        record_length, target.files(), target.path, std::numeric_limits<std::uint64_t>::max(), target.clock);
    if (!doc) co_return std::unexpected(doc.error());
    auto text = existing_member_text(std::move(doc->bytes));
    if (!text) co_return std::unexpected(base::text_error(text.error()));
    co_return MemberRead{std::move(*text), doc->ccsid};
}

struct Prepared {
    std::uint64_t byte_count = 0;
    std::string normalized;
    std::uint64_t record_length = 0;
    std::uint16_t ccsid = 0;
    std::string old_text;  // as stored_lines gives it
    std::string stored;    // the new text, likewise
};

awaitable<zezuz::Result<Prepared>> prepare(const Target& target, std::string text,
                                           const std::optional<std::string>& base) {
    Prepared p;
    p.byte_count = text.size();
    p.normalized = qsys::source_file::normalize_source_text(text);
    auto metadata = co_await qsys::source_file::retrieve_source_file_metadata(
        target.channel(), target.pair.command.state.metadata, target.library, target.source_file);
    if (!metadata) co_return std::unexpected(tagged(std::move(metadata.error()), MemberContent::Old));
    if (!*metadata) co_return std::unexpected(failure("QSYS object is not a source physical file", MemberContent::Old));
    if ((*metadata)->ccsid) {
        if (auto codec = zezuz::ccsid::codec_for(*(*metadata)->ccsid); !codec)
            co_return std::unexpected(failure(codec.error(), MemberContent::Old));
    }
    p.record_length = (*metadata)->record_length;
    auto read = co_await read_member(target, p.record_length);
    if (!read) co_return std::unexpected(boxed_failure(read.error(), MemberContent::Old));
    if (!read->ccsid)
        co_return std::unexpected(failure("ZID i did not report a CCSID for the source member", MemberContent::Old));
    p.ccsid = *read->ccsid;
    if (auto refused = find_unstorable_line(p.normalized, p.ccsid, p.record_length)) {
        co_return std::unexpected(tagged(
            zezuz::ZezuzError(zezuz::ErrorCategory::InvalidInput, zezuz::ConflictKind::Other, std::nullopt,
                              base::box<TextRefusalError>(target.qualified(), std::move(*refused))),
            MemberContent::Old));
    }
    if (auto encoded = encode_source_lines(p.normalized, p.ccsid, p.record_length); !encoded)
        co_return std::unexpected(failure(encoded.error(), MemberContent::Old));
    p.old_text = stored_lines(read->text);
    p.stored = stored_lines(p.normalized);
    for (auto [part, name] : {std::pair{"library", &target.library}, std::pair{"source file", &target.source_file},
                              std::pair{"member", &target.member}}) {
        if (auto valid = qsys::validate_object_name(part, *name); !valid)
            co_return std::unexpected(failure(valid.error(), MemberContent::Old));
    }
    if (base && !same_lines(qsys::source_file::normalize_source_text(*base), p.old_text))
        co_return std::unexpected(changed_since_read(target));
    co_return p;
}

// ---- Holding the member ----------------------------------------------------

awaitable<StepResult> run_cl_step(const Target& target, std::string command, std::string_view label) {
    auto reply = co_await qsys::session::run_cl_command(target.channel(), command);
    if (!reply) co_return std::unexpected(reply.error().display());
    co_return qsys::check_command_return_code(label, *reply);
}

bool busy(std::string_view text) {
    return zezuz::error::classify_conflict_kind(text, std::nullopt, std::nullopt, zezuz::ErrorCategory::Conflict) ==
           zezuz::ConflictKind::Busy;
}

// Allocates the member to the command job: other jobs may read it, not
// change it. Waits while another job holds it.
awaitable<StepResult> allocate_member(const Target& target) {
    for (int attempt = 1;; ++attempt) {
        auto done = co_await run_cl_step(target, "QSYS/ALCOBJ OBJ((" + target.lock_object() + ")) WAIT(0)",
                                         "allocate source member");
        if (done || attempt >= ifs::write::kInUseAttempts || !busy(done.error())) co_return done;
        co_await target.clock.sleep_for(attempt * ifs::write::kInUseStep);
    }
}

awaitable<StepResult> deallocate_member(const Target& target) {
    co_return co_await run_cl_step(target, "QSYS/DLCOBJ OBJ((" + target.lock_object() + "))",
                                   "release source member allocation");
}

// Opens the member for update through the file service so that no other job
// can change it until the handle is closed; waits while it is in use.
awaitable<base::Result<ifs::OpenedFile>> hold_member_for_update(const Target& target) {
    const auto path = ifs::normalize_remote_path(target.path);
    for (int attempt = 1;; ++attempt) {
        ifs::FileServerRequest request = ifs::protocol::OpenFileForWrite{
            path, target.files().preferred_ccsid, target.files().datastream_level, 8, kShareReadersOnly};
        base::Result<ifs::OpenedFile> opened = std::unexpected(base::BoxedError{});
        if (auto sent = co_await ifs::send_packet(target.files(), std::move(request)); !sent) {
            co_return std::unexpected(ifs::io_failure(sent.error()));
        }
        auto frame = co_await ifs::receive_packet(target.files());
        if (!frame) co_return std::unexpected(ifs::io_failure(frame.error()));
        auto reply = ifs::protocol::parse_open_reply(*frame, target.files().datastream_level, path);
        if (reply) co_return ifs::read::opened_file(*reply);
        auto error = ifs::reply_failure(reply.error());
        if (attempt >= ifs::write::kInUseAttempts || !ifs::is_file_in_use(*error)) co_return std::unexpected(error);
        co_await target.clock.sleep_for(attempt * ifs::write::kInUseStep);
    }
}

// How a write of records through a held handle ended.
struct RecordWrite {
    base::BoxedError error;  // null on success
    bool touched = false;    // a write request reached the host (the member may have changed)
    bool session_lost = false;
};

bool is_io(const base::BoxedError& e) { return e && e->as<base::IoError>() != nullptr; }

// Turns the member's records `from` into `to`: the records that differ, then
// the length.
awaitable<RecordWrite> write_records(const Target& target, std::uint32_t handle, std::span<const std::uint8_t> from,
                                     std::span<const std::uint8_t> to, std::uint64_t width) {
    RecordWrite out;
    const auto path = ifs::normalize_remote_path(target.path);
    for (const auto& range : ifs::write::changed_ranges(from, to, width)) {
        const auto expected = range.end - range.start;
        out.touched = true;
        auto written =
            co_await ifs::write::write_at(target.files(), to.subspan(range.start, expected), path, range.start, handle);
        if (!written) {
            out.error = written.error();
            out.session_lost = is_io(out.error) || target.files().exchange_pending();
            co_return out;
        }
        if (*written != expected) {
            out.error = base::text_error(
                fmt::format("file-service wrote {} of {} encoded source bytes to {}", *written, expected, path));
            co_return out;
        }
    }
    if (to.size() < from.size()) {
        out.touched = true;
        ifs::FileServerRequest request =
            ifs::protocol::TruncateHandle{to.size(), handle, target.files().datastream_level};
        if (auto cut = co_await ifs::simple_request(target.files(), std::move(request), path); !cut) {
            out.error = cut.error();
            out.session_lost = is_io(out.error) || target.files().exchange_pending();
        }
    }
    co_return out;
}

awaitable<base::Result<void>> close_held(const Target& target, std::uint32_t handle) {
    co_return co_await ifs::close_file(target.files(), ifs::normalize_remote_path(target.path), handle);
}


// ---- Steps on the command job ---------------------------------------------

// How one command of the write ended: done, refused by the host (the job
// goes on), or without a reply (the connection is gone, or what it answered
// could not be read: the command may or may not have run).
struct Step {
    std::optional<std::string> error;
    bool no_reply = false;
    explicit operator bool() const { return !error; }
};

awaitable<Step> command_step(const Target& target, std::string command, std::string_view label) {
    auto reply = co_await qsys::session::run_cl_command(target.channel(), command);
    if (!reply) co_return Step{fmt::format("{}: {}", label, reply.error().display()), true};
    if (auto checked = qsys::check_command_return_code(label, *reply); !checked) co_return Step{checked.error(), false};
    co_return Step{};
}

// A statement under commitment control: its changes stay pending until
// COMMIT, and the host undoes them at ROLLBACK or when the job ends.
awaitable<Step> unit_step(const Target& target, const std::string& statement, std::string_view label) {
    co_return co_await command_step(target, qsys::runsql_command(statement, "*CHG"), label);
}

awaitable<Step> plain_sql_step(const Target& target, const std::string& statement, std::string_view label) {
    co_return co_await command_step(target, qsys::runsql_command(statement), label);
}

bool command_refused_with(const Step& step, std::string_view message_id) {
    return step.error && !step.no_reply && step.error->find(std::string(message_id) + ":") != std::string::npos;
}

std::string kept_old(const Target& target) {
    return fmt::format("source member {} keeps its old text", target.qualified());
}
constexpr std::string_view kOldOrNew =
    "the connection was lost while the new text was being committed: the member holds either its old or its new "
    "text, never a mix";

// Ends the unit of work without keeping its changes. A lost connection
// ends it too (the host rolls back the work of an ended job); only a host
// that refuses ROLLBACK leaves the member undetermined.
awaitable<std::optional<std::string>> roll_back(const Target& target, const Step& failed) {
    if (failed.no_reply) co_return std::nullopt;
    auto undone = co_await command_step(target, "ROLLBACK", "roll back the source member changes");
    if (undone || undone.no_reply) co_return std::nullopt;
    co_return undone.error;
}

// The error of a write whose unit of work ended without COMMIT.
zezuz::ZezuzError not_switched(const Target& target, std::string cause, std::optional<std::string> rollback_error) {
    if (rollback_error)
        return failure(fmt::format("{}; additionally could not roll back the changes to {}: {}", cause,
                                   target.qualified(), *rollback_error),
                       MemberContent::Unknown);
    return failure(fmt::format("{}; {}", cause, kept_old(target)), MemberContent::Old);
}

// COMMIT: the write is done; refused: rolled back; no reply: old or new.
awaitable<std::optional<zezuz::ZezuzError>> commit_unit(const Target& target) {
    auto committed = co_await command_step(target, "COMMIT", "commit the source member changes");
    if (committed) co_return std::nullopt;
    if (committed.no_reply)
        co_return failure(fmt::format("{}; source member {}: {}", *committed.error, target.qualified(), kOldOrNew),
                          MemberContent::Unknown);
    co_return not_switched(target, *committed.error, co_await roll_back(target, committed));
}

// ---- Staging members left behind -------------------------------------------

// The members whose full rewrite in this process ended without removing its
// staging member (a lost connection, a refused RMVM): their next write of any
// kind removes it. Leftovers of earlier processes go at the member's next full
// rewrite, which finds its staging member in the way.
class LeftStaging {
public:
    void add(const std::string& member) {
        std::lock_guard lock(mutex_);
        members_.insert(member);
    }
    void remove(const std::string& member) {
        std::lock_guard lock(mutex_);
        members_.erase(member);
    }
    bool contains(const std::string& member) const {
        std::lock_guard lock(mutex_);
        return members_.contains(member);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> members_;
};

LeftStaging& left_staging() {
    static LeftStaging left;
    return left;
}

std::string staging_qualified_name(const Target& target) {
    return fmt::format("{}/{}({})", target.library, target.source_file,
                       staging_member_name(target.source_file, target.member));
}

awaitable<Step> remove_staging_member(const Target& target) {
    auto removed = co_await command_step(target,
                                         fmt::format("RMVM FILE({}/{}) MBR({})", target.library, target.source_file,
                                                     staging_member_name(target.source_file, target.member)),
                                         "remove staging source member");
    // Gone now, or was gone already.
    if (removed || command_refused_with(removed, "CPF3C26")) left_staging().remove(staging_qualified_name(target));
    co_return removed;
}

}  // namespace

awaitable<std::vector<std::string>> remove_left_staging_members(qsys::CommandFileSessionPair pair,
                                                                std::string library, std::string source_file,
                                                                std::vector<std::string> members) {
    std::vector<std::string> removed;
    if (members.size() < 2) co_return removed;
    std::set<std::string, std::less<>> listed(members.begin(), members.end());
    for (const auto& member : members) {
        const auto staging = staging_member_name(source_file, member);
        if (staging == member || !listed.contains(staging)) continue;
        const Target target{pair, library, source_file, member, std::string(), base::async::steady_clock()};
        // Held by a running save (or a job not yet ended): its staging member
        // is in use and stays.
        auto held = co_await run_cl_step(target, "QSYS/ALCOBJ OBJ((" + target.lock_object() + ")) WAIT(0)",
                                         "allocate source member");
        if (!held) {
            if (!busy(held.error())) break;  // the session fails: the next listing tries again
            continue;
        }
        auto gone = co_await remove_staging_member(target);
        (void)co_await deallocate_member(target);
        if (gone) {
            QV_INFO(kMemberWriteLogTarget, "removed the staging member of a save that was cut off",
                    {"member", target.qualified()}, {"staging", staging});
            removed.push_back(staging);
        } else if (gone.no_reply) {
            break;
        }
    }
    co_return removed;
}

namespace {

// ---- In-place update -------------------------------------------------------

// The changed lines updated in one unit of work: all of them, or (ROLLBACK,
// or the host's rollback of a job whose connection was lost) none.
awaitable<Result> update_in_place(const Target& target, const Prepared& p, std::vector<sw::ChangedLine> lines) {
    if (auto held = co_await allocate_member(target); !held)
        co_return std::unexpected(failure(held.error(), MemberContent::Old));
    auto release_with = [&](zezuz::ZezuzError error) -> awaitable<zezuz::ZezuzError> {
        (void)co_await deallocate_member(target);
        co_return error;
    };

    // Under the allocation: the member must still hold what was compared.
    auto again = co_await read_member(target, p.record_length);
    if (!again) co_return std::unexpected(co_await release_with(boxed_failure(again.error(), MemberContent::Old)));
    if (!same_lines(again->text, p.old_text))
        co_return std::unexpected(co_await release_with(changed_since_read(target)));
    if (left_staging().contains(staging_qualified_name(target))) (void)co_await remove_staging_member(target);

    const auto alias = sw::random_alias_name();
    if (auto made = co_await run_sql_step(alias_sql(alias, target.library, target.source_file, target.member),
                                          target.channel(), "create temporary source-member alias");
        !made)
        co_return std::unexpected(co_await release_with(failure(made.error(), MemberContent::Old)));

    const auto statements = sw::changed_line_update_plan(alias, lines);
    std::optional<zezuz::ZezuzError> failed;
    bool lost = false;
    for (std::size_t i = 0; i < statements.size() && !failed; ++i) {
        const auto label = fmt::format("update source record batch {} of {}", i + 1, statements.size());
        if (auto done = co_await unit_step(target, statements[i], label); !done) {
            lost = done.no_reply;
            failed = not_switched(target, *done.error, co_await roll_back(target, done));
        }
    }
    if (!failed) {
        failed = co_await commit_unit(target);
        lost = failed && member_content_after(*failed) == MemberContent::Unknown;
    }
    if (lost) co_return std::unexpected(std::move(*failed));
    (void)co_await run_sql_step(drop_alias_sql(alias), target.channel(), "remove temporary source-member alias");
    (void)co_await deallocate_member(target);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return p.byte_count;
}

// ---- Full rewrite ----------------------------------------------------------

std::string staging_path(const Target& target, std::string_view staging) {
    const auto slash = target.path.rfind('/');
    return target.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(staging) + ".MBR";
}

std::uint64_t line_count(std::string_view text) {
    auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

// The member's new records are written into a staging member of the same
// file, numbered and dated there from a snapshot of the old records, and
// switched into the member in one unit of work:
//   UPDATE the records both texts have, DELETE the old ones past the new
//   end, INSERT the new ones past the old end, COMMIT.
// Until COMMIT the member keeps its old text whatever happens to the
// connection (the host rolls back the unit of an ended job); a staging member
// left by an interrupted write is removed at the member's next full rewrite.
struct FullRewrite {
    const Target& target;
    const Prepared& p;
    SourceWriteNames names;  // alias: the staging member's
    std::string member_alias;
    std::string staging;
    std::vector<std::uint8_t> new_records;
    bool staging_made = false;
    bool command_connection_lost = false;

    std::uint64_t width() const { return p.record_length - 12; }
    std::string staging_qualified() const {
        return fmt::format("{}/{}({})", target.library, target.source_file, staging);
    }

    awaitable<Result> run() {
        auto new_encoded = encode_source_lines(p.normalized, p.ccsid, p.record_length);
        if (!new_encoded) co_return std::unexpected(failure(new_encoded.error(), MemberContent::Old));
        new_records = std::move(*new_encoded);
        staging = staging_member_name(target.source_file, target.member);

        if (auto held = co_await allocate_member(target); !held)
            co_return std::unexpected(failure(held.error(), MemberContent::Old));
        // Under the allocation: the member must still hold what was compared.
        auto again = co_await read_member(target, p.record_length);
        if (!again || !same_lines(again->text, p.old_text)) {
            auto error = again ? changed_since_read(target) : boxed_failure(again.error(), MemberContent::Old);
            (void)co_await deallocate_member(target);
            co_return std::unexpected(std::move(error));
        }

        if (auto prepared = co_await prepare_staging(); !prepared)
            co_return std::unexpected(co_await clean_up_after(std::move(prepared.error())));
        if (auto done = co_await switch_in(); !done) {
            if (member_content_after(done.error()) == MemberContent::Unknown) command_connection_lost = true;
            co_return std::unexpected(co_await clean_up_after(std::move(done.error())));
        }
        (void)co_await clean_up();
        co_return p.byte_count;
    }

    // The staging member with the new records, numbered and dated.
    awaitable<zezuz::Result<void>> prepare_staging() {
        if (auto made = co_await make_staging_member(); !made) co_return std::unexpected(std::move(made.error()));
        if (auto written = co_await write_staging_records(); !written)
            co_return std::unexpected(std::move(written.error()));
        if (auto numbered = co_await number_staging_records(); !numbered)
            co_return std::unexpected(std::move(numbered.error()));
        co_return zezuz::Result<void>{};
    }

    awaitable<zezuz::Result<void>> make_staging_member() {
        const auto add = fmt::format("ADDPFM FILE({}/{}) MBR({}) TEXT('staging of member {}')", target.library,
                                     target.source_file, staging, target.member);
        // Counted as left until it is removed: a lost reply may hide that it was made.
        left_staging().add(staging_qualified());
        auto added = co_await command_step(target, add, "add staging source member");
        if (!added && command_refused_with(added, "CPF5812")) {
            // Left by an interrupted write of this member.
            if (auto removed = co_await remove_staging(); !removed) co_return std::unexpected(lost_or_refused(removed));
            // The removal struck the name off the list: the member made anew is left until removed again.
            left_staging().add(staging_qualified());
            added = co_await command_step(target, add, "add staging source member");
        }
        if (!added) co_return std::unexpected(lost_or_refused(added));
        staging_made = true;
        co_return zezuz::Result<void>{};
    }

    awaitable<Step> remove_staging() { co_return co_await remove_staging_member(target); }

    zezuz::ZezuzError lost_or_refused(const Step& step) {
        command_connection_lost = command_connection_lost || step.no_reply;
        if (step.no_reply)
            return failure(fmt::format("{}; the connection was lost before the new text was switched in: {}",
                                       *step.error, kept_old(target)),
                           MemberContent::Old);
        return failure(fmt::format("{}; {}", *step.error, kept_old(target)), MemberContent::Old);
    }

    awaitable<zezuz::Result<void>> write_staging_records() {
        if (new_records.empty()) co_return zezuz::Result<void>{};
        const Target staged{target.pair, target.library, target.source_file, staging, staging_path(target, staging),
                            target.clock};
        auto held = co_await hold_member_for_update(staged);
        if (!held) co_return std::unexpected(staging_write_failure(held.error()));
        auto written = co_await write_records(staged, held->handle, {}, new_records, width());
        if (written.error) {
            if (!written.session_lost) (void)co_await close_held(staged, held->handle);
            co_return std::unexpected(staging_write_failure(written.error));
        }
        if (auto closed = co_await close_held(staged, held->handle); !closed)
            co_return std::unexpected(staging_write_failure(closed.error()));
        co_return zezuz::Result<void>{};
    }

    zezuz::ZezuzError staging_write_failure(const base::BoxedError& error) const {
        const bool lost = is_io(error) || target.files().exchange_pending();
        return failure(fmt::format("could not write the new text into staging member {}: {}{}; {}",
                                   staging_qualified(), error ? error->display() : std::string("unknown error"),
                                   lost ? "; the file-service connection was lost" : "", kept_old(target)),
                       MemberContent::Old);
    }

    // Numbers and dates of the old records carried to the staged records
    // they became, new numbers between their neighbours for inserted ones.
    awaitable<zezuz::Result<void>> number_staging_records() {
        names.alias = sw::random_object_name("IB");
        names.snapshot = sw::random_object_name("IS");
        member_alias = sw::random_object_name("IR");
        const auto plan = sw::align_lines(p.old_text, p.stored);
        const auto runs = sw::coalesce_matches(plan);
        std::vector<std::pair<std::string, std::string>> steps{
            {alias_sql(member_alias, target.library, target.source_file, target.member),
             "create temporary source-member alias"},
            {alias_sql(names.alias, target.library, target.source_file, staging),
             "create temporary staging-member alias"},
            {snapshot_sql(names.snapshot, member_alias), "snapshot source record metadata"},
        };
        for (auto& statement : batched_statements(
                 std::span<const LineRun>(runs), kMaxRunsPerStatement,
                 [&](std::span<const LineRun> batch) { return snapshot_mapping_sql(names.snapshot, batch); }))
            steps.emplace_back(std::move(statement), "prepare source record metadata mapping");
        for (auto& step : restore_statements(names, plan)) steps.emplace_back(std::move(step.sql), step.label);
        for (const auto& [statement, label] : steps) {
            if (auto done = co_await plain_sql_step(target, statement, label); !done)
                co_return std::unexpected(lost_or_refused(done));
        }
        co_return zezuz::Result<void>{};
    }

    // The staged records into the member, in one unit of work.
    awaitable<zezuz::Result<void>> switch_in() {
        const auto old_count = line_count(p.old_text);
        const auto new_count = line_count(p.normalized);
        const auto common = std::min(old_count, new_count);
        std::vector<std::pair<std::string, std::string>> steps;
        if (common > 0) {
            steps.emplace_back(
                fmt::format("UPDATE QTEMP.{0} AS T SET SRCSEQ = (SELECT S.SRCSEQ FROM QTEMP.{1} AS S WHERE RRN(S) = "
                            "RRN(T)), SRCDAT = (SELECT S.SRCDAT FROM QTEMP.{1} AS S WHERE RRN(S) = RRN(T)), SRCDTA = "
                            "(SELECT S.SRCDTA FROM QTEMP.{1} AS S WHERE RRN(S) = RRN(T)) WHERE RRN(T) <= {2}",
                            member_alias, names.alias, common),
                "switch in the new source records");
        }
        if (old_count > new_count)
            steps.emplace_back(fmt::format("DELETE FROM QTEMP.{} AS T WHERE RRN(T) > {}", member_alias, new_count),
                               "remove the source records past the new end");
        if (new_count > old_count)
            steps.emplace_back(fmt::format("INSERT INTO QTEMP.{} (SRCSEQ, SRCDAT, SRCDTA) SELECT S.SRCSEQ, S.SRCDAT, "
                                           "S.SRCDTA FROM QTEMP.{} AS S WHERE RRN(S) > {} ORDER BY RRN(S)",
                                           member_alias, names.alias, old_count),
                               "add the source records past the old end");
        for (const auto& [statement, label] : steps) {
            auto done = co_await unit_step(target, statement, label);
            if (done) continue;
            if (done.no_reply) co_return std::unexpected(lost_or_refused(done));
            co_return std::unexpected(not_switched(target, *done.error, co_await roll_back(target, done)));
        }
        if (auto failed = co_await commit_unit(target)) co_return std::unexpected(std::move(*failed));
        co_return zezuz::Result<void>{};
    }

    // After the write: the staging member, the QTEMP objects and the
    // allocation go. The text is written by now; what cannot be removed is
    // logged (a staging member left goes at the member's next full rewrite,
    // QTEMP objects and the allocation with the job).
    awaitable<bool> clean_up() {
        bool clean = true;
        if (staging_made) {
            if (auto removed = co_await remove_staging(); !removed) {
                clean = false;
                QV_WARN(kMemberWriteLogTarget, "staging source member left", {"member", target.qualified()},
                        {"staging", staging_qualified()}, {"error", *removed.error});
            }
        }
        for (const auto& alias : {names.alias, member_alias}) {
            if (!alias.empty()) (void)co_await plain_sql_step(target, drop_alias_sql(alias), "remove alias");
        }
        if (!names.snapshot.empty())
            (void)co_await plain_sql_step(target, drop_snapshot_sql(names.snapshot), "remove snapshot");
        (void)co_await deallocate_member(target);
        co_return clean;
    }

    // Cleans up after a failed write unless the connection is gone (the
    // job's end removes the QTEMP objects and the allocation then).
    awaitable<zezuz::ZezuzError> clean_up_after(zezuz::ZezuzError error) {
        if (!command_connection_lost) (void)co_await clean_up();
        co_return error;
    }
};

}  // namespace

awaitable<Result> run_member_write(qsys::CommandFileSessionPair pair, std::string library, std::string source_file,
                                   std::string member, std::string path, std::string text, MemberWriteOptions options) {
    if (auto checked = qsys::source_file::require_same_channel(pair.command.state, pair.command.channel); !checked)
        co_return std::unexpected(tagged(std::move(checked.error()), MemberContent::Old));
    co_return co_await rewrite_member(pair, std::move(library), std::move(source_file), std::move(member),
                                      std::move(path), std::move(text), std::move(options));
}

awaitable<Result> rewrite_member(qsys::CommandFileSessionPair pair, std::string library, std::string source_file,
                                 std::string member, std::string path, std::string text, MemberWriteOptions options) {
    const Target target{pair,
                        std::move(library),
                        std::move(source_file),
                        std::move(member),
                        std::move(path),
                        options.clock ? *options.clock : base::async::steady_clock()};
    auto prepared = co_await prepare(target, std::move(text), options.expected_base);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto lines = sw::diff_source_lines(prepared->old_text, prepared->stored);
    if (lines && lines->empty()) co_return prepared->byte_count;
    if (lines) co_return co_await update_in_place(target, *prepared, std::move(*lines));
    FullRewrite rewrite{target, *prepared, {}, {}, {}, {}};
    co_return co_await rewrite.run();
}

std::string stored_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (auto line : sw::split_lines(text)) {
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::string staging_member_name(std::string_view source_file, std::string_view member) {
    const auto key = std::string(source_file) + "(" + std::string(member) + ")";
    auto hash = base::siphash13({}, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = "Q";
    for (int i = 0; i < 9; ++i) {
        name.push_back(kDigits[hash % 36]);
        hash /= 36;
    }
    return name;
}

std::optional<TextRefusal::Kind> text_refusal_after(const base::Error& error) {
    for (const base::Error* e = &error; e; e = e->source()) {
        if (const auto* found = e->as<TextRefusalError>()) return found->kind();
    }
    return std::nullopt;
}

std::optional<MemberContent> member_content_after(const base::Error& error) {
    for (const base::Error* e = &error; e; e = e->source()) {
        if (const auto* found = e->as<MemberWriteError>()) return found->content();
    }
    return std::nullopt;
}

}  // namespace rudiv::source_write
