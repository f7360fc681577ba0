#include "rudiv/src/transfer/members/creation.hpp"

#include "base/error.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/members.hpp"
#include "rudiv/src/transfer/members/verification.hpp"
#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/restore.hpp"

namespace rudiv::transfer::members {

namespace {

using base::async::Awaitable;
using zezuz::error::ZezuzError;

ZezuzError already_exists(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::AlreadyExists, std::move(text)));
}

std::string debug_of(const LibraryObject& o) {
    return "LibraryObject { name: " + base::debug_quote(o.name) + ", object_type: " + base::debug_quote(o.object_type) +
           ", member: " + base::debug_quote(o.member) + ", attribute: " + base::debug_quote(o.attribute) + " }";
}

bool same_description(const ObjectSnapshot& a, const ObjectSnapshot& b, bool with_creation) {
    return a.attribute == b.attribute && a.owner == b.owner && a.text == b.text &&
           (!with_creation || a.created == b.created);
}

void forget_metadata(NativeEndpoint& endpoint, const std::string& library, const std::string& file) {
    if (endpoint.command) {
        (void)qsys::source_file::check_transfer_channel(*endpoint.command, library, file);
    }
}

Awaitable<zezuz::Result<std::optional<qsys::SourceFileMetadata>>> file_metadata(NativeEndpoint& endpoint,
                                                                               const std::string& library,
                                                                               const std::string& file) {
    auto read = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::source_file_metadata(session, library, file);
    });
    co_return co_await std::move(read);
}

struct Run {
    NativeEndpoint& endpoint;
    const MemberCreationInput& input;
    const MemberItems& members;
    const CancelFlag& cancel;
    OperationRecord& record;
    ProgressSender* progress;
    std::string L;  // destination library
    std::string F;  // destination source file
    std::string S;  // saved source file
    std::string P;  // native path of the container
    std::optional<qsys::SourceFileMetadata> staged_metadata;
    std::optional<std::vector<MemberSnapshot>> staged;
    std::optional<ObjectSnapshot> reservation;
    std::optional<ObjectSnapshot> container;
    ObjectSnapshot staged_description;
    std::set<std::string> names_in_use;
    std::uint32_t counter = 0;
};

RecordFormat format_of(const qsys::SourceFileMetadata& metadata) {
    return RecordFormat{metadata.record_length, metadata.ccsid.has_value(), metadata.ccsid.value_or(0)};
}

// The staged members' plans for a destination of `destination`'s format (the
// staged file's own format when absent: a new container).
Awaitable<zezuz::Result<void>> ensure_staged_verified(Run& run,
                                                      const std::optional<qsys::SourceFileMetadata>& destination = {}) {
    if (run.staged) {
        co_return zezuz::Result<void>{};
    }
    const RecordFormat source = format_of(*run.staged_metadata);
    const RecordFormat target = destination ? format_of(*destination) : source;
    auto verified = co_await read_staged_members(run.endpoint, run.S, run.members.items, source, target, run.cancel,
                                                 run.record);
    if (!verified) {
        co_return std::unexpected(std::move(verified.error()));
    }
    run.staged = std::move(*verified);
    co_return zezuz::Result<void>{};
}

// Stage A: the saved source file restored into QTEMP and proven.
Awaitable<zezuz::Result<void>> stage_in_qtemp(Run& run) {
    auto& endpoint = run.endpoint;
    auto& record = run.record;
    auto leftover = co_await restore::check_object_exists(endpoint, "QTEMP", run.S, "FILE", record);
    if (!leftover) {
        co_return std::unexpected(std::move(leftover.error()));
    }
    if (*leftover) {
        co_return std::unexpected(already_exists("member staging file already exists in the owning job"));
    }
    // A library missing at preview holds no object whose owner a restore
    // would keep (and none can be asked for in it): the owners are the saved
    // ones or QDFTOWN. Stage B refuses a library that appeared since.
    const bool library_is_new = run.input.request.library_at_preview == PreviewExistence::Missing;
    auto owners = co_await restore::verify_new_destination_library(endpoint, run.input.request,
                                                                   run.input.saved_owners, library_is_new, record);
    if (!owners) {
        co_return std::unexpected(std::move(owners.error()));
    }
    endpoint.qtemp_files.push_back(run.S);
    auto restored = co_await native::run_copy_command(
        endpoint,
        "QSYS/RSTOBJ OBJ(" + run.S + ") SAVLIB(" + run.input.request.source_library + ") DEV(*SAVF) SAVF(QTEMP/" +
            endpoint.save_file_name +
            ") RSTLIB(QTEMP) OPTION(*NEW) MBROPT(*ALL) ALWOBJDIF(*COMPATIBLE) PVTAUT(*NO) STRJRN(*NO) DFRID(*NONE) "
            "OUTPUT(*OUTFILE) OUTFILE(QTEMP/" +
            endpoint.outfile_name + ") INFTYPE(*MBR)",
        record);
    if (!restored) {
        const bool set_aside = endpoint.command_transport_usable && !owners->changed.empty() &&
                               !record.commands.empty() && restore_messages_complete(record.commands.back().reply);
        if (!set_aside) {
            co_return std::unexpected(std::move(restored.error()));
        }
    }
    CopyRequest staging_request = run.input.request;
    staging_request.destination_library = "QTEMP";
    auto report = co_await native::native_step(endpoint, staging_request, owners->changed, record);
    if (!report) {
        co_return std::unexpected(std::move(report.error()));
    }
    if (report->objects != run.input.saved_snapshot) {
        auto listed = co_await list_file_members(endpoint, "QTEMP", run.S);
        std::vector<std::string> names;
        if (listed) {
            for (const auto& entry : *listed) names.push_back(entry.name);
        }
        co_return std::unexpected(
            data_error(staged_members_differ_message(run.input.saved_snapshot, report->objects, names)));
    }
    auto metadata = co_await file_metadata(endpoint, "QTEMP", run.S);
    if (!metadata) {
        co_return std::unexpected(std::move(metadata.error()));
    }
    auto required = require_source_physical_file(*metadata);
    if (!required) {
        co_return std::unexpected(std::move(required.error()));
    }
    run.staged_metadata = *required;
    if (run.input.request.library_at_preview == PreviewExistence::Missing) {
        if (auto verified = co_await ensure_staged_verified(run); !verified) {
            co_return verified;
        }
    }
    co_return zezuz::Result<void>{};
}

// Stage D: the staged file renamed out of QTEMP into the destination library.
Awaitable<zezuz::Result<void>> publish_source_container(Run& run) {
    auto& endpoint = run.endpoint;
    auto& record = run.record;
    auto rename = rename_published_container(run.S, run.L, run.F);
    if (!rename) {
        co_return std::unexpected(std::move(rename.error()));
    }
    if (auto checked = check_cancelled(run.cancel); !checked) {
        co_return checked;
    }
    auto library = co_await restore::object_exists(endpoint, "QSYS", run.L, "LIB", record);
    if (!library) {
        co_return std::unexpected(std::move(library.error()));
    }
    if (!*library) {
        co_return std::unexpected(
            zezuz::error::from_io_error(base::IoError(base::IoErrorKind::NotFound, "destination library disappeared")));
    }
    if (auto checked = check_cancelled(run.cancel); !checked) {
        co_return checked;
    }
    add_recovery_path(record, run.P);
    record.destination_state = DestinationState::RestoreAttempted;
    for (auto& item : record.items) item.attempted = true;
    auto renamed = co_await native::run_copy_command(endpoint, *rename, record);
    if (renamed) {
        record.created_member_container = run.P;
        std::erase(endpoint.qtemp_files, run.S);
        forget_metadata(endpoint, run.L, run.F);
        if (auto checked = check_cancelled(run.cancel); !checked) {
            co_return checked;
        }
        auto after = co_await restore::object_exists(endpoint, "QSYS", run.L, "LIB", record);
        if (!after) {
            co_return std::unexpected(std::move(after.error()));
        }
        if (!*after) {
            co_return std::unexpected(data_error("destination library disappeared after container publication"));
        }
        if (!same_description(**after, **library, true)) {
            co_return std::unexpected(data_error("source-container publication changed its destination library"));
        }
        co_return report_phase(TransferPhase::Verifying, run.cancel, record, run.progress);
    }
    // The backout check: is the staged file still in QTEMP as it was?
    bool confirmed = false;
    if (endpoint.command_transport_usable) {
        auto staged = co_await restore::object_exists(endpoint, "QTEMP", run.S, "FILE", record);
        if (!staged) {
            record.restore_warnings.push_back("Could not confirm source-container publication backout: " +
                                              staged.error().display());
        } else if (*staged && same_description(**staged, run.staged_description, true)) {
            confirmed = true;
        }
    }
    if (confirmed) {
        clear_recovery_path(record, run.P);
        co_return renamed;
    }
    record_unknown_outcome(record, "/QSYS.LIB/" + run.L + ".LIB");
    record.restore_warnings.push_back(
        "Source-container publication backout is unconfirmed; reconcile the destination library and native command "
        "messages before retrying");
    co_return renamed;
}

// Stage F's end: the reserved destination library still as it was. One that
// existed at preview is checked against the preview; one missing then was
// created by stage B (which refuses any other), so it is checked against the
// description stage B read under its lock.
Awaitable<zezuz::Result<void>> check_library_kept(Run& run) {
    if (!run.reservation) {
        co_return zezuz::Result<void>{};
    }
    if (run.input.request.library_at_preview == PreviewExistence::Missing) {
        co_return co_await destination_library::prepare_destination_library(run.endpoint, run.input.request,
                                                                            run.reservation, run.record);
    }
    auto closing =
        co_await destination_library::prepare_member_destination_library(run.input.request, run.endpoint, run.record);
    if (!closing) {
        co_return std::unexpected(std::move(closing.error()));
    }
    co_return zezuz::Result<void>{};
}

// Stage F: the new container against the staged one.
Awaitable<zezuz::Result<void>> verify_new_container(Run& run) {
    auto& endpoint = run.endpoint;
    auto& record = run.record;
    auto read = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::source_physical_file_metadata_checked(session, run.L, run.F);
    });
    auto metadata = co_await std::move(read);
    if (!metadata) {
        co_return std::unexpected(std::move(metadata.error()));
    }
    auto found = co_await restore::object_exists(endpoint, run.L, run.F, "FILE", record);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
        co_return std::unexpected(data_error("restored source file disappeared"));
    }
    auto listed = co_await list_destination_members(endpoint, run.L, run.F);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    std::set<std::string> names;
    for (const auto& [name, entry] : *listed) names.insert(name);
    std::set<std::string> selected;
    for (const auto& item : run.members.items) selected.insert(item.member);
    if (*metadata != *run.staged_metadata ||
        !same_description(**found, run.staged_description, run.input.publish_by_rename) || names != selected) {
        co_return std::unexpected(data_error("restored source container differs from the saved selection"));
    }
    for (std::size_t i = 0; i < run.staged->size(); ++i) {
        const MemberSnapshot& plan = (*run.staged)[i];
        if (auto verified = co_await verify_published_member(endpoint, run.L, run.F, plan, record); !verified) {
            co_return verified;
        }
        if (i < record.items.size()) record.items[i].verified = true;
    }
    if (auto kept = co_await check_library_kept(run); !kept) {
        co_return kept;
    }
    record.destination_state = DestinationState::Verified;
    clear_recovery_path(record, run.P);
    co_return zezuz::Result<void>{};
}

zezuz::Result<std::string> allocate(Run& run, std::string_view prefix) {
    return allocate_operation_member_name(prefix, run.record.operation_id, run.names_in_use, run.counter);
}

// Stage G: members into an existing container.
Awaitable<zezuz::Result<void>> publish_into_existing(Run& run) {
    auto& endpoint = run.endpoint;
    auto& record = run.record;
    auto metadata = co_await file_metadata(endpoint, run.L, run.F);
    if (!metadata) {
        co_return std::unexpected(std::move(metadata.error()));
    }
    if (!*metadata) {
        co_return std::unexpected(invalid_input("member destination must be a source physical file"));
    }
    const qsys::SourceFileMetadata destination = **metadata;
    auto first = co_await list_destination_members(endpoint, run.L, run.F);
    if (!first) {
        co_return std::unexpected(std::move(first.error()));
    }
    for (const auto& item : run.members.items) {
        if (first->contains(item.member) && !run.input.request.overwrite) {
            co_return std::unexpected(already_exists("a selected destination member already exists"));
        }
    }
    for (const auto& item : run.members.items) {
        if (!first->contains(item.member)) continue;
        if (auto locked = co_await native::run_copy_command(
                endpoint, "QSYS/ALCOBJ OBJ((" + run.L + "/" + run.F + " *FILE *EXCL " + item.member + ")) WAIT(0)",
                record);
            !locked) {
            co_return locked;
        }
    }
    auto locked_list = co_await list_destination_members(endpoint, run.L, run.F);
    if (!locked_list) {
        co_return std::unexpected(std::move(locked_list.error()));
    }
    if (selected_members_changed(run.members.items, *first, *locked_list)) {
        co_return std::unexpected(already_exists("selected destination members changed while acquiring publication locks"));
    }
    const MemberList& before = *locked_list;
    run.staged.reset();
    const std::optional<qsys::SourceFileMetadata> target(destination);
    if (auto verified = co_await ensure_staged_verified(run, target); !verified) {
        co_return verified;
    }
    for (const auto& [name, entry] : before) run.names_in_use.insert(name);
    for (const auto& item : run.members.items) run.names_in_use.insert(item.member);
    run.counter = 0;
    const bool identical_format = run.staged_metadata->record_length == destination.record_length &&
                                  run.staged_metadata->ccsid == destination.ccsid;
    for (auto& item : record.items) item.verified = false;
    for (std::size_t i = 0; i < run.staged->size(); ++i) {
        const MemberSnapshot& member = (*run.staged)[i];
        if (auto checked = check_cancelled(run.cancel); !checked) {
            co_return checked;
        }
        auto candidate = allocate(run, "IC");
        if (!candidate) {
            co_return std::unexpected(std::move(candidate.error()));
        }
        std::optional<std::string> backup;
        if (before.contains(member.member)) {
            auto name = allocate(run, "IB");
            if (!name) {
                co_return std::unexpected(std::move(name.error()));
            }
            backup = *name;
        }
        const Publication publication{run.L, run.F, run.S, *candidate, backup, i, identical_format};
        if (auto published = co_await publish_member(endpoint, publication, member, record); !published) {
            co_return published;
        }
    }
    if (auto phase = report_phase(TransferPhase::Verifying, run.cancel, record, run.progress); !phase) {
        co_return phase;
    }
    auto after = co_await list_destination_members(endpoint, run.L, run.F);
    if (!after) {
        co_return std::unexpected(std::move(after.error()));
    }
    std::set<std::string> expected_names;
    for (const auto& [name, entry] : before) expected_names.insert(name);
    for (const auto& item : run.members.items) expected_names.insert(item.member);
    std::set<std::string> names;
    for (const auto& [name, entry] : *after) names.insert(name);
    if (names != expected_names) {
        co_return std::unexpected(data_error("member publication changed an unexpected member identity"));
    }
    std::set<std::string> selected;
    for (const auto& item : run.members.items) selected.insert(item.member);
    for (const auto& [name, entry] : before) {
        if (selected.contains(name)) continue;
        const auto now = after->find(name);
        if (now == after->end() || !(now->second == entry)) {
            co_return std::unexpected(data_error("member publication changed unselected member metadata"));
        }
    }
    auto still = co_await restore::object_exists(endpoint, run.L, run.F, "FILE", record);
    if (!still) {
        co_return std::unexpected(std::move(still.error()));
    }
    if (!*still) {
        co_return std::unexpected(data_error("destination source file disappeared"));
    }
    forget_metadata(endpoint, run.L, run.F);
    auto read = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::source_physical_file_metadata_checked(session, run.L, run.F);
    });
    auto final_metadata = co_await std::move(read);
    if (!final_metadata) {
        co_return std::unexpected(std::move(final_metadata.error()));
    }
    if (*final_metadata != destination || !run.container || !same_description(**still, *run.container, true)) {
        co_return std::unexpected(data_error("member publication changed its source-file container"));
    }
    if (auto kept = co_await check_library_kept(run); !kept) {
        co_return kept;
    }
    record.destination_state = DestinationState::Verified;
    co_return zezuz::Result<void>{};
}

}  // namespace

std::string staged_members_differ_message(const std::set<LibraryObject>& snapshot,
                                          const std::set<LibraryObject>& restored,
                                          const std::vector<std::string>& native_members) {
    const auto list = [](const std::set<LibraryObject>& from, const std::set<LibraryObject>& without) {
        std::string out = "[";
        std::size_t n = 0;
        for (const auto& o : from) {
            if (without.contains(o)) continue;
            if (n == 10) break;
            if (n++ != 0) out += ", ";
            out += debug_of(o);
        }
        return out + "]";
    };
    std::string names = "[";
    for (std::size_t i = 0; i < native_members.size(); ++i) {
        if (i != 0) names += ", ";
        names += base::debug_quote(native_members[i]);
    }
    names += "]";
    std::string message = "staged members differ from the saved snapshot; missing ";
    message += list(snapshot, restored);
    message += "; unexpected ";
    message += list(restored, snapshot);
    message += "; native members ";
    message += names;
    return message;
}

Awaitable<zezuz::Result<void>> create_members(NativeEndpoint& endpoint, const MemberCreationInput& input,
                                              const CancelFlag& cancel, OperationRecord& record,
                                              ProgressSender* progress) {
    const auto* members = std::get_if<MemberItems>(&input.request.selection);
    if (!members) {
        co_return std::unexpected(invalid_input("member publication requires a member selection"));
    }
    Run run{endpoint, input, *members, cancel, record, progress};
    run.L = input.request.destination_library;
    run.F = members->destination_file;
    run.S = members->source_file;
    run.P = "/QSYS.LIB/" + run.L + ".LIB/" + run.F + ".FILE";

    if (auto staged = co_await stage_in_qtemp(run); !staged) {
        co_return staged;
    }
    // Stage B: the destination library.
    if (input.request.library_at_preview == PreviewExistence::NotRecorded) {
        if (auto locked = co_await native::run_copy_command(
                endpoint, "QSYS/ALCOBJ OBJ((" + run.L + " *LIB *EXCLRD)) WAIT(0)", record);
            !locked) {
            co_return locked;
        }
    } else {
        auto reserved =
            co_await native::prepare_selected_library(endpoint, input.request, cancel, record, progress);
        if (!reserved) {
            co_return std::unexpected(std::move(reserved.error()));
        }
        run.reservation = std::move(*reserved);
    }
    // Stage C: the container.
    auto container = co_await restore::object_exists(endpoint, run.L, run.F, "FILE", record);
    if (!container) {
        co_return std::unexpected(std::move(container.error()));
    }
    if (input.container_at_preview && *input.container_at_preview != container->has_value()) {
        co_return std::unexpected(
            already_exists("destination source container appeared or disappeared after preview; make a new plan"));
    }
    if (*container) {
        run.container = **container;
        forget_metadata(endpoint, run.L, run.F);
        co_return co_await publish_into_existing(run);
    }
    const bool may_create = members->source_file_creation == CreationPolicy::CreateIfMissing &&
                            (run.F == run.S || input.publish_by_rename);
    if (!may_create) {
        co_return std::unexpected(data_error("destination source file disappeared"));
    }
    if (auto verified = co_await ensure_staged_verified(run); !verified) {
        co_return verified;
    }
    auto staged_file = co_await restore::object_exists(endpoint, "QTEMP", run.S, "FILE", record);
    if (!staged_file) {
        co_return std::unexpected(std::move(staged_file.error()));
    }
    if (!*staged_file) {
        co_return std::unexpected(data_error("staged source file disappeared"));
    }
    run.staged_description = **staged_file;
    if (input.publish_by_rename) {
        if (auto published = co_await publish_source_container(run); !published) {
            co_return published;
        }
    } else {
        // Stage E: a new container restored straight into the library.
        auto library = co_await restore::object_exists(endpoint, "QSYS", run.L, "LIB", record);
        if (!library) {
            co_return std::unexpected(std::move(library.error()));
        }
        if (!*library) {
            co_return std::unexpected(data_error("destination library disappeared"));
        }
        add_recovery_path(record, run.P);
        const restore::SavedLibrary saved{input.saved_snapshot, input.saved_owners, {}};
        if (auto restored =
                co_await restore::restore_into_new_library(endpoint, input.request, saved, cancel, record, progress);
            !restored) {
            co_return restored;
        }
        record.created_member_container = run.P;
        record.destination_state = DestinationState::RestoreAttempted;
        for (auto& item : record.items) item.verified = false;
    }
    co_return co_await verify_new_container(run);
}

}  // namespace rudiv::transfer::members
