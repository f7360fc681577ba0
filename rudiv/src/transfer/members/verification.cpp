/*
 * Proves what a member holds by reading it back from the host, and swaps new members in only on
 * the strength of such proofs. A snapshot joins a member's description with its records, which are
 * exported as report text through a temporary alias and parsed strictly. Staged snapshots,
 * converted to the destination format, become the plans that publication compares against, first
 * under a temporary name and again under the final one. The operation record is shared by these
 * steps: recovery paths are entered before the change they cover and cleared once the outcome is
 * confirmed. An unusable command transport ends publication without rollback, leaving those paths
 * in place.
 */
#include "rudiv/src/transfer/members/verification.hpp"

#include "ZEZUZ/src/limits/limits.hpp"
#include "base/error.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/import/destination.hpp"

#include <limits>

namespace rudiv::transfer::members {

namespace {

using base::async::Awaitable;

// Doubles each apostrophe so the text can stand inside a quoted CL parameter: it's becomes it''s.
// The surrounding quotes are not added here; the caller puts them in the command. Empty text gives
// an empty string.
std::string quoted_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

// The descriptive half of a snapshot; the records are exported separately and joined to it by the
// callers.
struct Description {
    std::string member;
    std::string source_type;
    std::string text;
};

// The returned name is the one the host reports, not an echo of the argument, so callers can
// compare it with the name they asked for.
Awaitable<zezuz::Result<Description>> describe_member(NativeEndpoint& endpoint, const std::string& library,
                                                      const std::string& file, const std::string& member) {
    // The lambda holds references to this coroutine's parameters. The task is awaited before the
    // function returns, so they stay valid while the command runs; callers must likewise keep
    // their arguments alive until the await ends.
    auto describe = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::member_description(session, library, file, member);
    });
    auto description = co_await std::move(describe);
    if (!description) {
        co_return std::unexpected(std::move(description.error()));
    }
    co_return Description{description->member, description->source_type, description->text};
}

// The member as the host holds it now.
Awaitable<zezuz::Result<MemberSnapshot>> snapshot_of(NativeEndpoint& endpoint, const std::string& library,
                                                     const std::string& file, const std::string& member,
                                                     OperationRecord& record) {
    auto records = co_await export_member_verification(endpoint, library, file, member, record);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    auto description = co_await describe_member(endpoint, library, file, member);
    if (!description) {
        co_return std::unexpected(std::move(description.error()));
    }
    co_return MemberSnapshot{description->member, description->source_type, description->text, std::move(*records)};
}

// Adds the bytes of `records` to the running total of one read of staged
// members and holds the total to the configured file-size budget.
zezuz::Result<void> count_verification_bytes(const std::vector<VerificationRecord>& records, std::uint64_t& bytes) {
    // The caller owns the total, so it grows across members instead of restarting for each one. A
    // record with 6 bytes of sequence, 6 of date and 80 of data adds 92.
    for (const auto& r : records) {
        const std::uint64_t size = r.sequence.size() + r.date.size() + r.data.size();
        // Compares against the remaining room instead of adding first, because an unsigned sum
        // would wrap to a small number and slip under the limit.
        if (bytes > std::numeric_limits<std::uint64_t>::max() - size) {
            return std::unexpected(data_error("selected member data exceeds memory budget"));
        }
        bytes += size;
    }
    const auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) {
        return std::unexpected(zezuz::error::from_message(limit.error()));
    }
    // A total equal to the limit is accepted. The check runs after a member's records have been
    // added, so the budget is tested once per member and not per record.
    if (bytes > *limit) {
        return std::unexpected(data_error("selected member verification data exceeds ZEZUZ_MAX_FILE_SIZE_MIB"));
    }
    return {};
}

}  // namespace

// Builds the integrated file system form of a member name: library L, file F and member M give
// /QSYS.LIB/L.LIB/F.FILE/M.MBR. Publication uses the same string to add and to clear a recovery
// path, so both must be built from identical parts.
std::string member_path(const std::string& library, const std::string& file, const std::string& member) {
    return "/QSYS.LIB/" + library + ".LIB/" + file + ".FILE/" + member + ".MBR";
}

// An absent value is turned into an Unsupported error, so callers can go on with metadata they
// need not test again.
zezuz::Result<qsys::SourceFileMetadata> require_source_physical_file(
    const std::optional<qsys::SourceFileMetadata>& metadata) {
    if (!metadata) {
        return std::unexpected(zezuz::error::with_category(
            zezuz::error::ErrorCategory::Unsupported,
            base::IoError(base::IoErrorKind::Unsupported, "saved member container is not a source physical file")));
    }
    return *metadata;
}

bool selected_members_changed(const std::vector<SelectionItem>& selected, const std::optional<MemberList>& before,
                              const std::optional<MemberList>& after) {
    // One shared empty list replaces an absent one, so both sides can be bound by reference
    // without copying a list.
    static const MemberList kNone;
    const MemberList& a = before ? *before : kNone;
    const MemberList& b = after ? *after : kNone;
    for (const auto& item : selected) {
        const auto x = a.find(item.member);
        const auto y = b.find(item.member);
        // Exactly one side holding the member means it appeared or vanished. Missing from both
        // sides is no change, and then there is no entry to dereference below.
        if ((x == a.end()) != (y == b.end())) return true;
        if (x != a.end() && !(x->second == y->second)) return true;
    }
    return false;
}

// Reads one member's records through an alias that lives only for this call. The file's metadata
// comes first because the export statement needs the width of the data field.
Awaitable<zezuz::Result<std::vector<VerificationRecord>>> export_member_verification(NativeEndpoint& endpoint,
                                                                                     const std::string& library,
                                                                                     const std::string& file,
                                                                                     const std::string& member,
                                                                                     OperationRecord& record) {
    auto describe = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::source_physical_file_metadata_checked(session, library, file);
    });
    auto metadata = co_await std::move(describe);
    if (!metadata) {
        co_return std::unexpected(std::move(metadata.error()));
    }
    auto id = new_operation_id();
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    // The alias name comes from an operation id made for this export, not from the member name, so
    // successive exports in one job do not depend on the same name being free.
    const std::string alias = verification_alias(*id);
    // A source record starts with a 6-byte sequence number and a 6-byte date; the rest is source
    // data. A record length of 92 therefore gives a width of 80.
    const auto width = static_cast<std::uint32_t>(metadata->record_length - 12);
    // An SQL statement cannot name a member directly, so the alias binds the file and one member
    // together. The quoted identifiers keep the host names exactly as given.
    auto created = co_await native::run_copy_command(
        endpoint,
        native::runsql_command("CREATE ALIAS QTEMP." + alias + " FOR \"" + library + "\".\"" + file + "\"(\"" +
                               member + "\")"),
        record);
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    // A failed fetch or parse is held in the result instead of returned at once, so that the alias
    // is dropped on this route too.
    auto text = co_await native::fetch_report_text(endpoint, verification_export_sql(alias, width), record);
    zezuz::Result<std::vector<VerificationRecord>> records =
        text ? verify_member_export(*text) : std::unexpected(std::move(text.error()));
    auto dropped =
        co_await native::run_copy_command(endpoint, native::runsql_command("DROP ALIAS QTEMP." + alias), record);
    // If the export succeeded, a failed drop becomes the error and the records are not returned.
    // If the export had already failed, that first error is the one returned and the failed drop
    // is only added as a warning.
    if (!dropped) {
        if (records) {
            co_return std::unexpected(std::move(dropped.error()));
        }
        record.cleanup_warnings.push_back("QTEMP/" + alias + " alias cleanup failed: " + dropped.error().display());
    }
    co_return records;
}

Awaitable<zezuz::Result<std::vector<MemberSnapshot>>> verify_staged_members(NativeEndpoint& endpoint,
                                                                            const std::string& staging_file,
                                                                            const std::vector<SelectionItem>& selected,
                                                                            const CancelFlag& cancel,
                                                                            OperationRecord& record) {
    // Snapshots are appended in selection order, and an empty selection gives an empty list. The
    // first failure ends the read and discards what was gathered.
    std::vector<MemberSnapshot> staged;
    std::uint64_t bytes = 0;
    for (const auto& item : selected) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        auto description = co_await describe_member(endpoint, "QTEMP", staging_file, item.member);
        if (!description) {
            co_return std::unexpected(std::move(description.error()));
        }
        if (description->member != item.member) {
            co_return std::unexpected(data_error("staged member description has the wrong identity"));
        }
        // Only the validity of the type is tested here. The snapshot keeps the type as the host
        // described it, because later comparisons are made against the host's own description.
        if (auto type = import::saved_source_type(description->source_type); !type) {
            co_return std::unexpected(std::move(type.error()));
        }
        auto exported = co_await export_member_verification(endpoint, "QTEMP", staging_file, item.member, record);
        if (!exported) {
            co_return std::unexpected(std::move(exported.error()));
        }
        if (auto counted = count_verification_bytes(*exported, bytes); !counted) {
            co_return std::unexpected(std::move(counted.error()));
        }
        staged.push_back(
            MemberSnapshot{item.member, description->source_type, description->text, std::move(*exported)});
    }
    co_return staged;
}

Awaitable<zezuz::Result<std::vector<MemberSnapshot>>> read_staged_members(
    NativeEndpoint& endpoint, const std::string& staging_file, const std::vector<SelectionItem>& selected,
    const RecordFormat& source, const RecordFormat& destination, const CancelFlag& cancel, OperationRecord& record) {
    auto staged = co_await verify_staged_members(endpoint, staging_file, selected, cancel, record);
    if (!staged) {
        co_return staged;
    }
    // A wider destination format pads every record: the converted plans are
    // held to the same budget as the staged records.
    std::uint64_t bytes = 0;
    // Only the records are replaced; name, source type and text stay as staged. The converted
    // records are what a destination member is later compared with, so comparing with unconverted
    // ones would fail wherever the formats differ.
    for (auto& member : *staged) {
        auto converted = plan_member_conversion(member.records, source, destination);
        if (!converted) {
            co_return std::unexpected(std::move(converted.error()));
        }
        if (auto counted = count_verification_bytes(*converted, bytes); !counted) {
            co_return std::unexpected(std::move(counted.error()));
        }
        member.records = std::move(*converted);
    }
    co_return staged;
}

Awaitable<zezuz::Result<std::vector<qsys::MemberListEntry>>> list_file_members(NativeEndpoint& endpoint,
                                                                               const std::string& library,
                                                                               const std::string& file) {
    auto list = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::list_members_checked(session, library, file);
    });
    co_return co_await std::move(list);
}

Awaitable<zezuz::Result<MemberList>> list_destination_members(NativeEndpoint& endpoint, const std::string& library,
                                                              const std::string& file) {
    auto listed = co_await list_file_members(endpoint, library, file);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    MemberList members;
    // The key is a separate copy, so the stored entry keeps its own name after being moved. Should
    // a name be listed twice, the first entry stays, since emplace does not overwrite.
    for (auto& entry : *listed) {
        std::string name = entry.name;
        members.emplace(std::move(name), std::move(entry));
    }
    co_return members;
}

// The name to read is passed apart from the expected snapshot, whose own name is not compared.
// This lets one plan be checked first under the candidate name and later under its final name.
// Record order counts, because the vectors are compared element by element.
Awaitable<zezuz::Result<void>> verify_member_snapshot(NativeEndpoint& endpoint, const std::string& library,
                                                      const std::string& file, const std::string& member,
                                                      const MemberSnapshot& expected, OperationRecord& record) {
    auto held = co_await snapshot_of(endpoint, library, file, member, record);
    if (!held) {
        co_return std::unexpected(std::move(held.error()));
    }
    if (held->member != member || held->records != expected.records || held->source_type != expected.source_type ||
        held->text != expected.text) {
        co_return std::unexpected(
            data_error("published member records or descriptive metadata differ from the saved snapshot"));
    }
    co_return zezuz::Result<void>{};
}

Awaitable<zezuz::Result<void>> verify_published_member(NativeEndpoint& endpoint, const std::string& library,
                                                       const std::string& file, const MemberSnapshot& plan,
                                                       OperationRecord& record) {
    co_return co_await verify_member_snapshot(endpoint, library, file, plan.member, plan, record);
}

// Example with member A, candidate C and backup B: C is added, filled and proven, A is renamed to
// B, C is renamed to A, A is proven, and B is removed. Without a backup, the rename of A and the
// removal of B drop out.
Awaitable<zezuz::Result<void>> publish_member(NativeEndpoint& endpoint, const Publication& p,
                                              const MemberSnapshot& plan, OperationRecord& record) {
    const std::string qualified = p.library + "/" + p.file;
    const std::string candidate_path = member_path(p.library, p.file, p.candidate);
    std::optional<MemberSnapshot> before;
    // The old member is read before the first change, so a failure here leaves the destination
    // untouched. The snapshot is the yardstick for proving a rollback.
    if (p.backup) {
        auto existing = co_await snapshot_of(endpoint, p.library, p.file, plan.member, record);
        if (!existing) {
            co_return std::unexpected(std::move(existing.error()));
        }
        // The description of the member under its own name.
        existing->member = plan.member;
        before = std::move(*existing);
    }
    // The state and the recovery path are recorded before the command is sent, because a command
    // that reports failure, or whose answer is lost, may still have created the member.
    record.destination_state = DestinationState::RestoreAttempted;
    add_recovery_path(record, candidate_path);
    auto added = co_await native::run_copy_command(
        endpoint, "QSYS/ADDPFM FILE(" + qualified + ") MBR(" + p.candidate + ")", record);
    if (!added) {
        if (!endpoint.command_transport_usable) {
            co_return added;
        }
        // The failed add is checked against the host's own list. Only a successful listing without
        // the candidate clears the path; a failed listing proves nothing and is treated like a
        // candidate that exists.
        auto listed = co_await list_destination_members(endpoint, p.library, p.file);
        if (!listed || listed->contains(p.candidate)) {
            record.cleanup_warnings.push_back("candidate member creation requires reconciliation at " + candidate_path);
        } else {
            clear_recovery_path(record, candidate_path);
        }
        co_return added;
    }
    // WAIT(0) makes the request fail at once if the exclusive lock cannot be had, instead of
    // waiting for another job.
    if (auto locked = co_await native::run_copy_command(
            endpoint, "QSYS/ALCOBJ OBJ((" + qualified + " *FILE *EXCL " + p.candidate + ")) WAIT(0)", record);
        !locked) {
        co_return locked;
    }
    // These flags record which renames have been confirmed, and the rollback picks its commands
    // from them. Each is set only after its rename succeeds.
    bool old_moved = false;
    bool candidate_moved = false;
    const std::string backup_path = p.backup ? member_path(p.library, p.file, *p.backup) : std::string();
    // Steps that change the destination; a failure among them is rolled back.
    const auto change = [&]() -> Awaitable<zezuz::Result<void>> {
        // A plan without records needs no copy, since the member just added is already empty. Its
        // type and text are still set below.
        if (!plan.records.empty()) {
            // With identical formats, records are copied as they stand, without field checks, and
            // ERRLVL(0) tolerates no record errors. Otherwise the source file copy command does
            // the conversion. SRCOPT(*SAME) keeps sequence numbers and dates in both cases, which
            // the proof needs because it compares them.
            const std::string copy =
                p.identical_format
                    ? "QSYS/CPYF FROMFILE(QTEMP/" + p.staging_file + ") TOFILE(" + qualified + ") FROMMBR(" +
                          plan.member + ") TOMBR(" + p.candidate +
                          ") MBROPT(*REPLACE) FMTOPT(*NOCHK) SRCOPT(*SAME) ERRLVL(0)"
                    : "QSYS/CPYSRCF FROMFILE(QTEMP/" + p.staging_file + ") TOFILE(" + qualified + ") FROMMBR(" +
                          plan.member + ") TOMBR(" + p.candidate +
                          ") MBROPT(*REPLACE) SRCOPT(*SAME) SRCCHGDATE(*FROMMBR) TEXT(*FROMMBR) SRCTYPE(*FROMMBR)";
            if (auto copied = co_await native::run_copy_command(endpoint, copy, record); !copied) {
                co_return copied;
            }
        }
        auto type = import::saved_source_type(plan.source_type);
        if (!type) {
            co_return std::unexpected(std::move(type.error()));
        }
        // Type and text are set explicitly after the copy, so they come from the plan whichever
        // copy command ran, or if none did.
        const std::string describe = "QSYS/CHGPFM FILE(" + qualified + ") MBR(" + p.candidate + ") SRCTYPE(" + *type +
                                     ") TEXT('" + quoted_text(plan.text) + "')";
        if (auto described = co_await native::run_copy_command(endpoint, describe, record); !described) {
            co_return described;
        }
        // The candidate is proven while the old member still has its name. A failure up to this
        // point needs only the candidate removed.
        if (auto proven = co_await verify_member_snapshot(endpoint, p.library, p.file, p.candidate, plan, record);
            !proven) {
            co_return proven;
        }
        if (p.item < record.items.size()) record.items[p.item].attempted = true;
        // The old member must give up its name first, as a member cannot be renamed to a name
        // already in use. Its backup path is recorded before the rename so that an interrupted
        // swap can still be traced.
        if (p.backup) {
            add_recovery_path(record, backup_path);
            const std::string keep =
                "QSYS/RNMM FILE(" + qualified + ") MBR(" + plan.member + ") NEWMBR(" + *p.backup + ")";
            if (auto kept = co_await native::run_copy_command(endpoint, keep, record); !kept) {
                co_return kept;
            }
            old_moved = true;
        }
        const std::string place = "QSYS/RNMM FILE(" + qualified + ") MBR(" + p.candidate + ") NEWMBR(" + plan.member + ")";
        if (auto placed = co_await native::run_copy_command(endpoint, place, record); !placed) {
            co_return placed;
        }
        // Set before the final proof, so if that proof fails the rollback looks for the new member
        // under its final name and no longer under the candidate name.
        candidate_moved = true;
        if (auto proven = co_await verify_published_member(endpoint, p.library, p.file, plan, record); !proven) {
            co_return proven;
        }
        if (p.item < record.items.size()) record.items[p.item].verified = true;
        co_return zezuz::Result<void>{};
    };
    // The lambda's captures live in the closure object, not in the coroutine it starts. The named
    // closure therefore has to outlive the await on this task.
    auto change_task = change();
    auto changed = co_await std::move(change_task);
    if (!changed) {
        // Without a working transport no rollback command can be sent. The recovery paths stay in
        // the record to show where members may have been left.
        if (!endpoint.command_transport_usable) {
            co_return changed;
        }
        // Roll back: the published candidate removed, the old member back under
        // its name and proven as it was, or the candidate removed.
        std::optional<zezuz::error::ZezuzError> failed;
        // After the first failed step the remaining ones do nothing, and that first error is kept.
        // Going on could rename or remove members whose state is no longer known.
        const auto step = [&](std::string command) -> Awaitable<void> {
            if (failed) co_return;
            if (auto done = co_await native::run_copy_command(endpoint, std::move(command), record); !done) {
                failed = std::move(done.error());
            }
        };
        // Order matters: the new member must leave the final name before the backup can take it
        // back. If the final proof failed, the new member is removed and the old one renamed back.
        // If only the second rename failed, the old one is renamed back and the candidate is then
        // removed. If neither rename took place, only the candidate is removed.
        if (candidate_moved) {
            std::string command = "QSYS/RMVM FILE(" + qualified + ") MBR(" + plan.member + ")";
            co_await step(std::move(command));
        }
        if (old_moved) {
            std::string command = "QSYS/RNMM FILE(" + qualified + ") MBR(" + *p.backup + ") NEWMBR(" + plan.member + ")";
            co_await step(std::move(command));
        }
        if (!candidate_moved) {
            std::string command = "QSYS/RMVM FILE(" + qualified + ") MBR(" + p.candidate + ")";
            co_await step(std::move(command));
        }
        // Successful commands alone do not count as a restored member; its records, type and text
        // are compared with the earlier snapshot. Without a previous member there is nothing to
        // compare.
        if (before && !failed) {
            if (auto same = co_await verify_member_snapshot(endpoint, p.library, p.file, plan.member, *before, record);
                !same) {
                failed = std::move(same.error());
            }
        }
        // An unconfirmed rollback keeps the recovery paths and adds a warning; a confirmed one
        // clears them. Either way the caller receives the error that caused the rollback, not the
        // rollback's own.
        if (failed) {
            record.cleanup_warnings.push_back("member " + plan.member + " rollback is unconfirmed: " + failed->display());
        } else {
            clear_recovery_path(record, candidate_path);
            if (p.backup) clear_recovery_path(record, backup_path);
        }
        co_return changed;
    }
    // The candidate name was given up by the rename, so nothing remains to recover there.
    clear_recovery_path(record, candidate_path);
    if (p.backup) {
        std::string remove = "QSYS/RMVM FILE(" + qualified + ") MBR(" + *p.backup + ")";
        // The new member is already in place and proven, so a failure here does not undo it. The
        // error is returned and the backup path stays recorded, because the old member may still
        // exist under that name.
        if (auto removed = co_await native::run_copy_command(endpoint, std::move(remove), record); !removed) {
            co_return removed;
        }
        clear_recovery_path(record, backup_path);
    }
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::transfer::members
