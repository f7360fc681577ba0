/*
 * Executes a previewed restore plan: it checks the plan, the staged archive and the destination
 * again, restores by kind of selection, cleans up the staging and turns the operation's record
 * into a report. Execution always goes through check, restore, cleanup and report in that order,
 * and the report comes last because it empties the lists the earlier steps fill. Abandoning a
 * session takes the last two steps alone. The steps share the session, whose finished flag keeps
 * cleanup from running twice and refuses later plans.
 */
#include "rudiv/src/transfer/import/restore_plan.hpp"

#include "base/error.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/members/creation.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/restore.hpp"
#include "rudiv/src/transfer/stream.hpp"

namespace rudiv::transfer::import {

namespace {

using base::async::Awaitable;

zezuz::error::ZezuzError conflict(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::AlreadyExists, std::move(text)));
}

// A transport left unusable before the clean-up means a request's outcome
// on the host is open: the staging it may have left is kept for recovery.
// (The clean-up itself ends both sessions and reports its own problems as
// warnings.)
void note_unusable_transport(DestinationSession& session) {
    const NativeEndpoint& endpoint = session.endpoint;
    if (endpoint.command_transport_usable && endpoint.file_transport_usable) return;
    session.record.remote_outcome_unknown = true;
    // Without a staging directory there is no path to record, and the unknown outcome is carried
    // by the flag alone.
    if (endpoint.staging_directory) record_unknown_outcome(session.record, *endpoint.staging_directory);
}

Awaitable<void> release_staging(DestinationSession& session) {
    // A second release does nothing, so finishing a session after an execution neither repeats the
    // cleanup nor changes the outcome flag.
    if (session.finished) co_return;
    // Only the transports' state before the cleanup tells: the cleanup
    // closes both and leaves them unusable whatever happened on the host.
    note_unusable_transport(session);
    session.record.publish(TransferPhase::CleaningUp, std::nullopt, session.progress);
    co_await native::cleanup_staging(session.endpoint, session.record);
    session.finished = true;
}

// The save file as listed: its objects and members, and each object's owner.
restore::SavedLibrary saved_from_listing(const inspection::InspectedSave& listing, std::string text) {
    restore::SavedLibrary saved;
    for (const auto& object : listing.objects) {
        saved.inventory.insert(object.identity);
        // Owners are keyed by name and type without a member, so they come from the objects; the
        // members below add to the inventory and get no owner of their own.
        saved.owners[ObjectKey{object.identity.name, object.identity.object_type}] = object.owner;
    }
    saved.inventory.insert(listing.members.begin(), listing.members.end());
    saved.text = std::move(text);
    return saved;
}

Awaitable<zezuz::Result<void>> check_and_restore(DestinationSession& session, const RestorePlan& plan) {
    // A plan made at generation 3 is refused once the session is at 4, even if the request is
    // identical. This test comes before the record is touched, so a stale plan leaves it as it
    // was.
    if (session.finished || plan.session_id != session.session_id || plan.generation != session.generation) {
        co_return std::unexpected(invalid_input("restore plan belongs to another session or has been superseded"));
    }
    if (!session.pinned) {
        co_return std::unexpected(invalid_input("no inspected archive"));
    }
    NativeEndpoint& endpoint = session.endpoint;
    OperationRecord& record = session.record;
    const CancelFlag& cancel = session.cancel;
    const PinnedArchive& pinned = *session.pinned;
    const CopyRequest& request = plan.request;
    record.destination_library = request.destination_library;
    // The placed items are rebuilt from the plan's request, with both flags false, so the report
    // lists the selection even when a later check stops the restore.
    record.items.clear();
    for (const auto& item : selection_items(request)) {
        record.items.push_back(PlacedItem{item.source_path, item.destination_path, false, false});
    }
    if (auto phase = report_phase(TransferPhase::CheckingArchive, cancel, record, session.progress); !phase) {
        co_return phase;
    }
    auto archive_path = native::staging_archive_path(endpoint);
    if (!archive_path) {
        co_return std::unexpected(std::move(archive_path.error()));
    }
    // The digest is settled before the listing is read, so the listing compared next belongs to a
    // file whose bytes have just matched the evidence.
    auto digest = co_await stream::verify_archive(endpoint, *archive_path, pinned.evidence.archive_length, cancel, record);
    if (!digest) {
        co_return std::unexpected(std::move(digest.error()));
    }
    if (*digest != pinned.evidence.archive_sha256) {
        co_return std::unexpected(data_error("pinned archive changed after preview"));
    }
    auto listing = co_await inspection::list_save_file(endpoint, cancel);
    if (!listing) {
        co_return std::unexpected(std::move(listing.error()));
    }
    // The comparison covers the order of objects and members as well as their contents, since both
    // are vectors.
    if (!(*listing == pinned.listing)) {
        co_return std::unexpected(data_error("native archive contents changed after preview"));
    }
    if (auto proven = check_native_provenance(pinned.evidence, *listing); !proven) {
        co_return proven;
    }
    // The destination is looked up afresh with the same request, and the result is used for
    // comparison with the preview; the plan's own decisions are not replaced by it.
    auto now = co_await prepare_member_destination(endpoint, request, record);
    if (!now) {
        co_return std::unexpected(std::move(now.error()));
    }
    if (auto same = destination_library::check_existence_unchanged(plan.destination.library.description,
                                                                   now->library.description);
        !same) {
        co_return same;
    }
    // Existence alone would not do, as the choice to create or reuse must hold too. If the preview
    // meant to create a library and another job has created it since, exists differs and the
    // restore stops instead of reusing that library.
    const auto& before = plan.destination.library;
    if (now->library.path != before.path || now->library.exists != before.exists ||
        now->library.create != before.create || now->library.creation_allowed != before.creation_allowed) {
        co_return std::unexpected(
            conflict("destination library creation/reuse decision changed after preview; make a new plan"));
    }
    // This also catches a container decision that is present on one side and absent on the other.
    if (now->container != plan.destination.container) {
        co_return std::unexpected(
            conflict("destination source-container creation/reuse decision changed after preview; make a new plan"));
    }
    // The lookups above can take time, so a cancel that arrived during them stops the work before
    // the restoring phase is announced.
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    if (auto phase = report_phase(TransferPhase::Restoring, cancel, record, session.progress); !phase) {
        co_return phase;
    }
    // The library text stays empty for a member restore; the two other branches fill it from the
    // listing's saved library before they restore.
    auto saved = saved_from_listing(*listing, "");
    record.saved_inventory.assign(saved.inventory.begin(), saved.inventory.end());
    if (const auto* members = std::get_if<MemberItems>(&request.selection)) {
        if (endpoint.command && endpoint.command_transport_usable) {
            // Both ends of the member copy are checked, the source file in QTEMP and the file in
            // the destination library. The check needs a usable command session and is passed over
            // without one.
            for (const auto& [library, file] : {std::pair<std::string, std::string>{"QTEMP", members->source_file},
                                                {request.destination_library, members->destination_file}}) {
                if (auto forgotten = qsys::source_file::check_transfer_channel(*endpoint.command, library, file);
                    !forgotten) {
                    co_return forgotten;
                }
            }
        }
        // Three cases are kept apart: no value when the plan has no container decision, otherwise
        // whether the container existed at preview.
        const std::optional<bool> container_existed =
            plan.destination.container ? std::optional<bool>(plan.destination.container->exists) : std::nullopt;
        const members::MemberCreationInput input{request, saved.inventory, saved.owners, false, container_existed};
        co_return co_await members::create_members(endpoint, input, cancel, record, session.progress);
    }
    if (std::holds_alternative<ObjectItems>(request.selection)) {
        // The snapshot is obtained before the restore because the destination check after it needs
        // the earlier state to work from.
        auto reserved = co_await native::prepare_selected_library(endpoint, request, cancel, record, session.progress);
        if (!reserved) {
            co_return std::unexpected(std::move(reserved.error()));
        }
        auto library = check_saved_library(*listing);
        if (!library) {
            co_return std::unexpected(std::move(library.error()));
        }
        saved.text = library->text;
        if (auto restored =
                co_await restore::restore_into_new_library(endpoint, request, saved, cancel, record, session.progress);
            !restored) {
            co_return restored;
        }
        const std::optional<ObjectSnapshot> recorded(std::move(*reserved));
        if (auto same = co_await destination_library::prepare_destination_library(endpoint, request, recorded, record);
            !same) {
            // The restore has already run here, so the state must say it was attempted; the error
            // alone would read as if the destination were untouched.
            record.destination_state = DestinationState::RestoreAttempted;
            co_return same;
        }
        co_return zezuz::Result<void>{};
    }
    // A selection of neither members nor single objects arrives here and goes straight to the
    // restore, without the reservation step.
    auto library = check_saved_library(*listing);
    if (!library) {
        co_return std::unexpected(std::move(library.error()));
    }
    saved.text = library->text;
    co_return co_await restore::restore_into_new_library(endpoint, request, saved, cancel, record, session.progress);
}

}  // namespace

TransferReport take_transfer_report(OperationRecord& state) {
    TransferReport report;
    report.operation_id = state.operation_id;
    report.source_library = state.source_library;
    report.destination_library = state.destination_library;
    report.destination_job = state.destination_job;
    // Exchange leaves an empty list or optional behind, whereas a moved-from optional would still
    // report a value. The plain values are copied, so a second report repeats the phase and digest
    // but has no rows, commands or warnings.
    report.rows = std::exchange(state.saved_inventory, {});
    report.commands = std::exchange(state.commands, {});
    report.cleanup_warnings = std::exchange(state.cleanup_warnings, {});
    report.restore_warnings = std::exchange(state.restore_warnings, {});
    report.items = std::exchange(state.items, {});
    report.recovery_paths = std::exchange(state.recovery_paths, {});
    report.created_member_container = std::exchange(state.created_member_container, std::nullopt);
    report.created_destination_library = std::exchange(state.created_destination_library, std::nullopt);
    report.archive_sha256 = state.archive_sha256;
    report.bytes_copied = state.bytes_copied;
    report.remote_outcome_unknown = state.remote_outcome_unknown;
    report.destination_state = state.destination_state;
    report.phase = state.phase;
    return report;
}

TransferReport session_report(DestinationSession& session) { return take_transfer_report(session.record); }

Awaitable<RestoreOutcome> execute_restore_plan(DestinationSession& session, const RestorePlan& plan) {
    auto restore_task = check_and_restore(session, plan);
    auto result = co_await std::move(restore_task);
    // A library created for the restore holds what was verified: its outcome
    // is confirmed.
    if (result && session.record.created_destination_library) {
        // This has to happen before the report takes the recovery paths out of the record. After a
        // failed restore the path stays listed, as the library may hold part of the data.
        clear_recovery_path(session.record, *session.record.created_destination_library);
    }
    // A failed result is held rather than returned at once, so the staging is released on that
    // path too and the receipt can include cleanup warnings.
    co_await release_staging(session);
    co_return RestoreOutcome{std::move(result), session_report(session)};
}

Awaitable<TransferReport> finish_staging(DestinationSession& session) {
    co_await release_staging(session);
    co_return session_report(session);
}

}  // namespace rudiv::transfer::import
