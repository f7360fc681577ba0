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

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace rudiv::source_write {
namespace {

using boost::asio::awaitable;
using Result = zezuz::Result<std::uint64_t>;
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

bool same_lines(std::string_view a, std::string_view b) { return sw::split_lines(a) == sw::split_lines(b); }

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
    std::string old_text;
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
    if (auto encoded = encode_source_lines(p.normalized, p.ccsid, p.record_length); !encoded)
        co_return std::unexpected(failure(encoded.error(), MemberContent::Old));
    p.old_text = std::move(read->text);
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

std::string additionally(std::string first, std::string_view what, std::string_view second) {
    return first + "; additionally could not " + std::string(what) + ": " + std::string(second);
}

// ---- In-place update -------------------------------------------------------

// The records one in-place statement updates: its closing "IN (...)" list, or
// the one record of "WHERE RRN(S) = n".
std::size_t lines_of_statement(std::string_view statement) {
    const auto list = statement.rfind(" IN (");
    if (statement.empty() || statement.back() != ')' || list == std::string_view::npos) return 1;
    return static_cast<std::size_t>(
               std::count(statement.begin() + static_cast<std::ptrdiff_t>(list), statement.end(), ',')) +
           1;
}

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

    const auto alias = sw::random_alias_name();
    if (auto made = co_await run_sql_step(alias_sql(alias, target.library, target.source_file, target.member),
                                          target.channel(), "create temporary source-member alias");
        !made)
        co_return std::unexpected(co_await release_with(failure(made.error(), MemberContent::Old)));

    const auto statements = sw::changed_line_update_plan(alias, lines);
    std::optional<std::string> update_error;
    std::size_t applied = 0;
    bool exchange_lost = false;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const auto label = fmt::format("update source record batch {} of {}", i + 1, statements.size());
        auto done = co_await run_sql_step(statements[i], target.channel(), label);
        if (!done) {
            update_error = done.error();
            // A refused statement changed nothing; one whose reply was lost may have.
            exchange_lost = !done.error().starts_with(label);
            break;
        }
        ++applied;
    }

    MemberContent content = MemberContent::New;
    if (update_error && exchange_lost) {
        content = MemberContent::Unknown;
        *update_error += "; the connection was lost during the update, so the member may hold part of the new text";
    } else if (update_error && applied == 0) {
        content = MemberContent::Old;
    } else if (update_error) {
        // Put the old text of the records already updated back (they keep
        // today's date).
        const auto old_lines = sw::split_lines(p.old_text);
        std::size_t covered = 0;
        for (std::size_t i = 0; i < applied; ++i) covered += lines_of_statement(statements[i]);
        std::vector<sw::ChangedLine> undo;
        for (std::size_t i = 0; i < covered && i < lines.size(); ++i)
            undo.push_back({lines[i].line_number, old_lines[lines[i].line_number - 1]});
        std::optional<std::string> undo_error;
        for (const auto& statement : sw::changed_line_update_plan(alias, undo)) {
            if (auto done = co_await run_sql_step(statement, target.channel(), "restore original source records");
                !done) {
                undo_error = done.error();
                break;
            }
        }
        if (!undo_error) {
            content = MemberContent::Old;
            *update_error += "; the original source member was restored successfully";
        } else {
            content = MemberContent::Mixed;
            *update_error = additionally(*update_error, "restore the original source member", *undo_error);
        }
    }

    auto dropped =
        co_await run_sql_step(drop_alias_sql(alias), target.channel(), "remove temporary source-member alias");
    auto released = co_await deallocate_member(target);
    if (update_error) co_return std::unexpected(failure(*update_error, content));
    if (!dropped) co_return std::unexpected(failure(dropped.error(), MemberContent::New));
    if (!released) co_return std::unexpected(failure(released.error(), MemberContent::New));
    co_return p.byte_count;
}

// ---- Full rewrite ----------------------------------------------------------

std::vector<LineAlignment> identity_plan(std::string_view old_text) {
    std::uint64_t n = static_cast<std::uint64_t>(std::count(old_text.begin(), old_text.end(), '\n'));
    if (!old_text.empty() && old_text.back() != '\n') ++n;
    std::vector<LineAlignment> plan;
    plan.reserve(n);
    for (std::uint64_t i = 1; i <= n; ++i) plan.push_back({i, i, false});
    return plan;
}

struct FullRewrite {
    const Target& target;
    const Prepared& p;
    SourceWriteNames names;
    std::vector<std::uint8_t> old_records;
    std::vector<std::uint8_t> new_records;

    std::uint64_t width() const { return p.record_length - 12; }

    // Puts the old records back through a held handle and the old metadata
    // from the snapshot. Returns the text of the step that failed, with what
    // the member then holds.
    awaitable<std::optional<std::pair<std::string, MemberContent>>> undo_text(std::uint32_t handle) {
        auto back = co_await write_records(target, handle, new_records, old_records, width());
        if (back.error) {
            const auto content = back.session_lost ? MemberContent::Unknown : MemberContent::Mixed;
            co_return std::pair{back.error->display(), content};
        }
        co_return std::nullopt;
    }

    awaitable<std::optional<std::string>> undo_metadata() {
        if (auto made = co_await recreate_member_alias(target.channel(), names, target.library, target.source_file,
                                                       target.member);
            !made)
            co_return made.error();
        if (auto reset = co_await run_sql_step(reset_mapping_sql(names.snapshot), target.channel(),
                                               "reset source metadata mapping for rollback");
            !reset)
            co_return reset.error();
        if (auto restored = co_await restore_source_metadata(target.channel(), names, identity_plan(p.old_text));
            !restored)
            co_return restored.error();
        if (auto removed = co_await remove_write_temporaries(target.channel(), names); !removed)
            co_return removed.error();
        co_return std::nullopt;
    }

    zezuz::ZezuzError rolled_back(std::string cause, std::optional<std::pair<std::string, MemberContent>> failed) {
        if (!failed)
            return failure(cause + "; the original source member was restored successfully", MemberContent::Old);
        return failure(additionally(std::move(cause), "restore the original source member", failed->first),
                       failed->second);
    }

    awaitable<Result> run() {
        auto old_encoded = encode_source_lines(p.old_text, p.ccsid, p.record_length);
        if (!old_encoded) co_return std::unexpected(failure(old_encoded.error(), MemberContent::Old));
        old_records = std::move(*old_encoded);
        auto new_encoded = encode_source_lines(p.normalized, p.ccsid, p.record_length);
        if (!new_encoded) co_return std::unexpected(failure(new_encoded.error(), MemberContent::Old));
        new_records = std::move(*new_encoded);

        const auto plan = sw::align_lines(p.old_text, p.normalized);
        names.alias = sw::random_object_name("IR");
        names.snapshot = sw::random_object_name("IS");
        auto& channel = target.channel();

        if (auto made = co_await run_sql_step(alias_sql(names.alias, target.library, target.source_file, target.member),
                                              channel, "create temporary source-member alias");
            !made)
            co_return std::unexpected(failure(made.error(), MemberContent::Old));
        if (auto snap = co_await run_sql_step(snapshot_sql(names.snapshot, names.alias), channel,
                                              "snapshot source record metadata");
            !snap) {
            (void)co_await run_sql_step(drop_alias_sql(names.alias), channel, "remove temporary source-member alias");
            co_return std::unexpected(failure(snap.error(), MemberContent::Old));
        }
        const auto runs = sw::coalesce_matches(plan);
        for (auto& statement : batched_statements(
                 std::span<const LineRun>(runs), kMaxRunsPerStatement,
                 [&](std::span<const LineRun> batch) { return snapshot_mapping_sql(names.snapshot, batch); })) {
            if (auto mapped =
                    co_await run_sql_step(std::move(statement), channel, "prepare source record metadata mapping");
                !mapped) {
                (void)co_await remove_write_temporaries(channel, names);
                co_return std::unexpected(failure(mapped.error(), MemberContent::Old));
            }
        }
        if (auto released = co_await release_member_alias(channel, names); !released) {
            (void)co_await remove_write_temporaries(channel, names);
            co_return std::unexpected(failure(released.error(), MemberContent::Old));
        }

        // The text, while no other job can change the member.
        if (auto written = co_await write_text(); !written) co_return std::unexpected(written.error());

        if (auto made =
                co_await recreate_member_alias(channel, names, target.library, target.source_file, target.member);
            !made) {
            auto text = "source data was written but its metadata could not be restored: " + made.error();
            if (auto removed = co_await remove_metadata_snapshot(channel, names); !removed)
                text = additionally(std::move(text), "remove the source metadata snapshot", removed.error());
            co_return std::unexpected(failure(std::move(text), MemberContent::New));
        }
        auto restored = co_await restore_source_metadata(channel, names, plan);
        if (restored) {
            if (auto removed = co_await remove_write_temporaries(channel, names); !removed)
                co_return std::unexpected(failure(removed.error(), MemberContent::New));
            co_return p.byte_count;
        }
        co_return std::unexpected(co_await roll_back_after_restore(restored.error()));
    }

    // Holds the member, checks that it still holds the old text, writes the
    // new records; a write that fails part-way is undone.
    awaitable<zezuz::Result<void>> write_text() {
        auto& channel = target.channel();
        auto drop_snapshot = [&](zezuz::ZezuzError error) -> awaitable<zezuz::ZezuzError> {
            (void)co_await remove_metadata_snapshot(channel, names);
            co_return error;
        };
        auto held = co_await hold_member_for_update(target);
        if (!held) co_return std::unexpected(co_await drop_snapshot(boxed_failure(held.error(), MemberContent::Old)));
        auto current = co_await read_member(target, p.record_length);
        if (!current || !same_lines(current->text, p.old_text)) {
            std::optional<zezuz::ZezuzError> refused;
            if (current) {
                refused.emplace(changed_since_read(target));
            } else {
                refused.emplace(boxed_failure(current.error(), MemberContent::Old));
            }
            (void)co_await close_held(target, held->handle);
            auto error = co_await drop_snapshot(std::move(*refused));
            co_return std::unexpected(std::move(error));
        }
        auto written = co_await write_records(target, held->handle, old_records, new_records, width());
        if (!written.error) {
            if (auto closed = co_await close_held(target, held->handle); !closed) {
                auto text = "could not close source member after writing it: " + closed.error()->display();
                co_return std::unexpected(co_await drop_snapshot(failure(std::move(text), MemberContent::Unknown)));
            }
            co_return zezuz::Result<void>{};
        }
        auto cause = written.error->display();
        if (!written.touched) {
            (void)co_await close_held(target, held->handle);
            co_return std::unexpected(co_await drop_snapshot(boxed_failure(written.error, MemberContent::Old)));
        }
        if (written.session_lost) {
            auto text = cause +
                        "; the file-service connection was lost during the write, so the member may hold "
                        "part of the new text over the old";
            co_return std::unexpected(co_await drop_snapshot(failure(std::move(text), MemberContent::Unknown)));
        }
        auto undone = co_await undo_text(held->handle);
        (void)co_await close_held(target, held->handle);
        if (undone) co_return std::unexpected(co_await drop_snapshot(rolled_back(std::move(cause), undone)));
        if (auto meta = co_await undo_metadata(); meta)
            co_return std::unexpected(rolled_back(std::move(cause), std::pair{*meta, MemberContent::Old}));
        co_return std::unexpected(rolled_back(std::move(cause), std::nullopt));
    }

    awaitable<zezuz::ZezuzError> roll_back_after_restore(std::string cause) {
        if (auto released = co_await release_member_alias(target.channel(), names); !released)
            co_return rolled_back(std::move(cause), std::pair{released.error(), MemberContent::New});
        auto held = co_await hold_member_for_update(target);
        if (!held) co_return rolled_back(std::move(cause), std::pair{held.error()->display(), MemberContent::New});
        auto undone = co_await undo_text(held->handle);
        if (undone && undone->second == MemberContent::Unknown) co_return rolled_back(std::move(cause), undone);
        (void)co_await close_held(target, held->handle);
        if (undone) co_return rolled_back(std::move(cause), undone);
        if (auto meta = co_await undo_metadata(); meta)
            co_return rolled_back(std::move(cause), std::pair{*meta, MemberContent::Old});
        co_return rolled_back(std::move(cause), std::nullopt);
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
    auto lines = sw::diff_source_lines(prepared->old_text, prepared->normalized);
    if (lines && lines->empty()) co_return prepared->byte_count;
    if (lines) co_return co_await update_in_place(target, *prepared, std::move(*lines));
    FullRewrite rewrite{target, *prepared, {}, {}, {}};
    co_return co_await rewrite.run();
}

std::optional<MemberContent> member_content_after(const base::Error& error) {
    for (const base::Error* e = &error; e; e = e->source()) {
        if (const auto* found = e->as<MemberWriteError>()) return found->content();
    }
    return std::nullopt;
}

}  // namespace rudiv::source_write
