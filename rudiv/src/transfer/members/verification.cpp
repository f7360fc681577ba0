#include "rudiv/src/transfer/members/verification.hpp"

#include "ZEZUZ/src/limits/limits.hpp"
#include "base/error.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"

namespace rudiv::transfer::members {

namespace {

using base::async::Awaitable;

std::string quoted_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

Awaitable<zezuz::Result<StagedMember>> read_member(NativeEndpoint& endpoint, const std::string& library,
                                                   const std::string& file, const std::string& member,
                                                   OperationRecord& record) {
    auto describe = native::run_native_operation(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::member_description(session, library, file, member);
    });
    auto description = co_await std::move(describe);
    if (!description) {
        co_return std::unexpected(std::move(description.error()));
    }
    auto records = co_await export_member_verification(endpoint, library, file, member, record);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    co_return StagedMember{description->member, description->source_type, description->text, std::move(*records)};
}

}  // namespace

std::string member_path(const std::string& library, const std::string& file, const std::string& member) {
    return "/QSYS.LIB/" + library + ".LIB/" + file + ".FILE/" + member + ".MBR";
}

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
    static const MemberList kNone;
    const MemberList& a = before ? *before : kNone;
    const MemberList& b = after ? *after : kNone;
    for (const auto& item : selected) {
        const auto x = a.find(item.member);
        const auto y = b.find(item.member);
        if ((x == a.end()) != (y == b.end())) return true;
        if (x != a.end() && !(x->second == y->second)) return true;
    }
    return false;
}

Awaitable<zezuz::Result<std::vector<VerificationRecord>>> export_member_verification(NativeEndpoint& endpoint,
                                                                                     const std::string& library,
                                                                                     const std::string& file,
                                                                                     const std::string& member,
                                                                                     OperationRecord& record) {
    auto describe = native::run_native_operation(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::source_physical_file_metadata(session, library, file);
    });
    auto metadata = co_await std::move(describe);
    if (!metadata) {
        co_return std::unexpected(std::move(metadata.error()));
    }
    auto id = new_operation_id();
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    const std::string alias = verification_alias(*id);
    const auto width = static_cast<std::uint32_t>(metadata->record_length - 12);
    auto created = co_await native::run_copy_command(
        endpoint,
        native::runsql_command("CREATE ALIAS QTEMP." + alias + " FOR \"" + library + "\".\"" + file + "\"(\"" +
                               member + "\")"),
        record);
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    auto text = co_await native::fetch_report_text(endpoint, verification_export_sql(alias, width), record);
    zezuz::Result<std::vector<VerificationRecord>> records =
        text ? verify_member_export(*text) : std::unexpected(std::move(text.error()));
    auto dropped =
        co_await native::run_copy_command(endpoint, native::runsql_command("DROP ALIAS QTEMP." + alias), record);
    if (!dropped) {
        if (records) {
            co_return std::unexpected(std::move(dropped.error()));
        }
        record.cleanup_warnings.push_back("QTEMP/" + alias + " alias cleanup failed: " + dropped.error().display());
    }
    co_return records;
}

Awaitable<zezuz::Result<std::vector<StagedMember>>> verify_staged_members(NativeEndpoint& endpoint,
                                                                         const std::string& saved_file,
                                                                         const std::vector<SelectionItem>& selected,
                                                                         const CancelFlag& cancel,
                                                                         OperationRecord& record) {
    const auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) {
        co_return std::unexpected(zezuz::error::from_message(limit.error()));
    }
    std::vector<StagedMember> staged;
    std::uint64_t bytes = 0;
    for (const auto& item : selected) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        auto member = co_await read_member(endpoint, "QTEMP", saved_file, item.member, record);
        if (!member) {
            co_return std::unexpected(std::move(member.error()));
        }
        if (member->member != item.member) {
            co_return std::unexpected(data_error("staged member description has the wrong identity"));
        }
        for (const auto& r : member->records) {
            bytes += r.data.size() + r.sequence.size() + r.date.size();
        }
        if (bytes > *limit) {
            co_return std::unexpected(data_error("selected member verification data exceeds ZEZUZ_MAX_FILE_SIZE_MIB"));
        }
        staged.push_back(std::move(*member));
    }
    co_return staged;
}

Awaitable<zezuz::Result<MemberList>> list_destination_members(NativeEndpoint& endpoint, const std::string& library,
                                                              const std::string& file) {
    auto list = native::run_native_operation(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::list_members_checked(session, library, file);
    });
    auto listed = co_await std::move(list);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    MemberList members;
    for (auto& entry : *listed) {
        std::string name = entry.name;
        members.emplace(std::move(name), std::move(entry));
    }
    co_return members;
}

Awaitable<zezuz::Result<void>> verify_published_member(NativeEndpoint& endpoint, const std::string& library,
                                                       const std::string& file, const StagedMember& staged,
                                                       OperationRecord& record) {
    auto published = co_await read_member(endpoint, library, file, staged.member, record);
    if (!published) {
        co_return std::unexpected(std::move(published.error()));
    }
    if (published->source_type != staged.source_type || published->text != staged.text ||
        published->records != staged.records) {
        co_return std::unexpected(
            data_error("published member records or descriptive metadata differ from the saved snapshot"));
    }
    co_return zezuz::Result<void>{};
}

Awaitable<zezuz::Result<void>> publish_member(NativeEndpoint& endpoint, const Publication& p,
                                              const StagedMember& staged, const CancelFlag& cancel,
                                              OperationRecord& record) {
    const std::string qualified = p.library + "/" + p.file;
    const std::string candidate_path = member_path(p.library, p.file, p.candidate);
    if (p.backup) {
        // The member being replaced must be readable before anything changes.
        auto existing = co_await read_member(endpoint, p.library, p.file, staged.member, record);
        if (!existing) {
            co_return std::unexpected(std::move(existing.error()));
        }
    }
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    add_recovery_path(record, candidate_path);
    const auto unreconciled = [&](zezuz::error::ZezuzError error) -> zezuz::Result<void> {
        record.restore_warnings.push_back("candidate member creation requires reconciliation at " + candidate_path);
        if (!endpoint.command_transport_usable) {
            record.remote_outcome_unknown = true;
        }
        return std::unexpected(std::move(error));
    };
    auto added = co_await native::run_copy_command(
        endpoint, "QSYS/ADDPFM FILE(" + qualified + ") MBR(" + p.candidate + ")", record);
    if (!added) {
        if (endpoint.command_transport_usable) {
            clear_recovery_path(record, candidate_path);  // the host refused it: nothing was created
            co_return std::unexpected(std::move(added.error()));
        }
        co_return unreconciled(std::move(added.error()));
    }
    const std::vector<std::string> steps = [&] {
        std::vector<std::string> commands = {"QSYS/ALCOBJ OBJ((" + qualified + " *FILE *EXCL " + p.candidate +
                                             ")) WAIT(0)"};
        if (!staged.records.empty()) {
            commands.push_back(
                p.layouts_equal
                    ? "QSYS/CPYF FROMFILE(QTEMP/" + p.saved_file + ") TOFILE(" + qualified + ") FROMMBR(" +
                          staged.member + ") TOMBR(" + p.candidate +
                          ") MBROPT(*REPLACE) FMTOPT(*NOCHK) SRCOPT(*SAME) ERRLVL(0)"
                    : "QSYS/CPYSRCF FROMFILE(QTEMP/" + p.saved_file + ") TOFILE(" + qualified + ") FROMMBR(" +
                          staged.member + ") TOMBR(" + p.candidate +
                          ") MBROPT(*REPLACE) SRCOPT(*SAME) SRCCHGDATE(*FROMMBR) TEXT(*FROMMBR) SRCTYPE(*FROMMBR)");
        }
        commands.push_back("QSYS/CHGPFM FILE(" + qualified + ") MBR(" + p.candidate + ") SRCTYPE(" +
                           (staged.source_type.empty() ? std::string("*NONE") : staged.source_type) + ") TEXT('" +
                           quoted_text(staged.text) + "')");
        return commands;
    }();
    for (const auto& command : steps) {
        if (auto done = co_await native::run_copy_command(endpoint, command, record); !done) {
            co_return unreconciled(std::move(done.error()));
        }
    }
    if (p.backup) {
        if (auto kept = co_await native::run_copy_command(
                endpoint, "QSYS/RNMM FILE(" + qualified + ") MBR(" + staged.member + ") NEWMBR(" + *p.backup + ")",
                record);
            !kept) {
            co_return unreconciled(std::move(kept.error()));
        }
        add_recovery_path(record, member_path(p.library, p.file, *p.backup));
    }
    auto placed = co_await native::run_copy_command(
        endpoint, "QSYS/RNMM FILE(" + qualified + ") MBR(" + p.candidate + ") NEWMBR(" + staged.member + ")", record);
    if (!placed) {
        if (p.backup) {
            // Put the old member back under its own name.
            auto rolled = co_await native::run_copy_command(
                endpoint, "QSYS/RNMM FILE(" + qualified + ") MBR(" + *p.backup + ") NEWMBR(" + staged.member + ")",
                record);
            if (!rolled) {
                record.restore_warnings.push_back("member " + staged.member +
                                                  " rollback is unconfirmed: " + rolled.error().display());
                record_unknown_outcome(record, member_path(p.library, p.file, *p.backup));
                co_return unreconciled(std::move(placed.error()));
            }
            clear_recovery_path(record, member_path(p.library, p.file, *p.backup));
        }
        co_return unreconciled(std::move(placed.error()));
    }
    clear_recovery_path(record, candidate_path);
    if (p.backup) {
        if (auto removed = co_await native::run_copy_command(
                endpoint, "QSYS/RMVM FILE(" + qualified + ") MBR(" + *p.backup + ")", record);
            !removed) {
            record.restore_warnings.push_back("backup member " + member_path(p.library, p.file, *p.backup) +
                                              " was not removed: " + removed.error().display());
            co_return std::unexpected(std::move(removed.error()));
        }
        clear_recovery_path(record, member_path(p.library, p.file, *p.backup));
    }
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::transfer::members
