/*
 * Saves a selection of one source library into a save file, brings it to the local output as a
 * stream file and reports what was proved about it. An ExportPlan made by export_step goes to
 * export_selection, which drives run_export and then cleans up the staging whether the run
 * succeeded or returned an error. Progress, evidence and errors collect in one ExportOutcome, from
 * which verified_receipt and archive_evidence are derived. The steps share the NativeEndpoint: its
 * two transport flags tell a refusal by the host from a lost connection. close_export_session
 * belongs after the export, because it takes both sessions out of the endpoint.
 */
#include "rudiv/src/transfer/export.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "base/error.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include "rudiv/src/transfer/members.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/qsys/paths.hpp"

namespace rudiv::transfer::restore {

base::async::Awaitable<zezuz::Result<bool>> check_object_exists(NativeEndpoint& endpoint, const std::string& library,
                                                               const std::string& object,
                                                               const std::string& object_type,
                                                               OperationRecord& record) {
    // The count taken before the call shows whether this call added a command to the record. If it
    // was 3 and is still 3 after a failure, back() belongs to an earlier command, and a CPF9801
    // found there would wrongly report this object as missing.
    const std::size_t before = record.commands.size();
    // The command text supplies the asterisk, so object_type has to come without one: FILE becomes
    // OBJTYPE(*FILE).
    auto checked = co_await native::run_copy_command(
        endpoint, "QSYS/CHKOBJ OBJ(" + library + "/" + object + ") OBJTYPE(*" + object_type + ")", record);
    if (checked) {
        co_return true;
    }
    // A failed command is a normal answer only when its own reply carries CPF9801. Other failures,
    // such as a lack of authority or a lost connection, stay errors, so a caller can't mistake
    // them for an absent object.
    if (record.commands.size() > before) {
        for (const auto& message : record.commands.back().reply.messages) {
            if (message.id == "CPF9801") {
                co_return false;
            }
        }
    }
    co_return std::unexpected(std::move(checked.error()));
}

}  // namespace rudiv::transfer::restore

namespace rudiv::transfer::export_ {

namespace {

using base::async::Awaitable;
namespace asio = boost::asio;

// T appears only in the return type, so callers have to name it: fail<ExportedArchive>(...).
template <class T>
zezuz::Result<T> fail(zezuz::error::ZezuzError error) {
    return std::unexpected(std::move(error));
}


// Steps 2 to 16: the export itself. Every failure returns at once; the caller
// cleans up.
Awaitable<zezuz::Result<ExportedArchive>> run_export(NativeEndpoint& endpoint, const std::string& operation_id,
                                                     const ExportPlan& plan, stream::ArchiveOutput& output,
                                                     const CancelFlag& cancel, ProgressSender* progress,
                                                     ExportOutcome& outcome) {
    OperationRecord& record = outcome.record;
    const ExportRequest& request = plan.request;
    // The plan was validated against one session's host and library, so it is refused for a
    // different operation id. This test comes before the first host command of the run.
    if (plan.operation_id != operation_id) {
        co_return fail<ExportedArchive>(invalid_input("export plan belongs to another source session"));
    }
    if (auto phase = report_phase(TransferPhase::Validating, cancel, record, progress); !phase) {
        co_return fail<ExportedArchive>(std::move(phase.error()));
    }
    // The checks run again although export_step made them already: objects or members may have
    // gone since the plan was made, and this pass obeys the run's own cancel flag and writes to
    // its record.
    if (auto valid = co_await validate_selection(endpoint, plan, cancel, record); !valid) {
        co_return fail<ExportedArchive>(std::move(valid.error()));
    }
    // With *DFT the job answers inquiry messages with their default reply. Without it, a save that
    // raises an inquiry could wait for an operator and hold up the export.
    if (auto changed = co_await native::run_copy_command(endpoint, "QSYS/CHGJOB INQMSGRPY(*DFT)", record); !changed) {
        co_return fail<ExportedArchive>(std::move(changed.error()));
    }
    if (auto staged = co_await native::create_staging(endpoint, record, cancel); !staged) {
        co_return fail<ExportedArchive>(std::move(staged.error()));
    }
    if (auto phase = report_phase(TransferPhase::Saving, cancel, record, progress); !phase) {
        co_return fail<ExportedArchive>(std::move(phase.error()));
    }
    // The save writes two things under names held by the endpoint: the save file, copied out
    // further down, and the output file, which the report query reads back. Both names must stay
    // unchanged until those steps have run.
    const std::string save = native::savobj_select_command(request.source_library, request.target_release,
                                                           request.selection, endpoint.save_file_name,
                                                           endpoint.outfile_name);
    if (auto saved = co_await native::run_copy_command(endpoint, save, record); !saved) {
        co_return fail<ExportedArchive>(std::move(saved.error()));
    }
    // run_copy_command is not given the cancel flag, so a cancel raised during a long save takes
    // effect here, before the report is fetched.
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return fail<ExportedArchive>(std::move(checked.error()));
    }
    const auto query =
        reports::outfile_rows_sql(reports::ReportKind::Save, endpoint.command_ccsid, endpoint.outfile_name);
    auto text = co_await native::fetch_report_text(endpoint, query, record);
    if (!text) {
        co_return fail<ExportedArchive>(std::move(text.error()));
    }
    // The parser has to know whether a whole library was saved or a list of items, since the
    // request alone decides which of the two the report describes.
    const bool whole_library = std::holds_alternative<LibrarySelection>(request.selection);
    auto report = reports::parse_export_report(*text, request.source_library, whole_library);
    if (!report) {
        co_return fail<ExportedArchive>(std::move(report.error()));
    }
    // A save command that ended without error is not taken as proof. Its report must also agree
    // with the selection, and member_evidence must accept the objects and owners, before anything
    // is stored as evidence.
    if (auto matches = reports::check_save_report(report->objects, request.selection); !matches) {
        co_return fail<ExportedArchive>(std::move(matches.error()));
    }
    if (auto within = members::member_evidence(request, report->objects, report->owners); !within) {
        co_return fail<ExportedArchive>(std::move(within.error()));
    }
    // Evidence is stored before the copy and the download. If one of those fails, the outcome
    // holds evidence together with an error result, which is why verified_receipt and
    // archive_evidence test both.
    outcome.evidence = SaveEvidence{report->objects, report->owners};
    record.saved_inventory.assign(report->objects.begin(), report->objects.end());

    if (auto phase = report_phase(TransferPhase::Exporting, cancel, record, progress); !phase) {
        co_return fail<ExportedArchive>(std::move(phase.error()));
    }
    auto archive = native::staging_archive_path(endpoint);
    if (!archive) {
        co_return fail<ExportedArchive>(std::move(archive.error()));
    }
    // The path is listed before the copy starts. If the connection is lost during CPYTOSTMF,
    // export_selection can still name the stream file that may have been left on the host.
    endpoint.stream_files.push_back(*archive);
    // STMFOPT(*NONE) makes the copy fail if the stream file already exists, so it doesn't replace
    // or extend a file that was there before.
    if (auto copied = co_await native::run_copy_command(
            endpoint,
            "QSYS/CPYTOSTMF FROMMBR('/QSYS.LIB/QTEMP.LIB/" + endpoint.save_file_name + ".FILE') TOSTMF('" +
                *archive + "') STMFOPT(*NONE)",
            record);
        !copied) {
        co_return fail<ExportedArchive>(std::move(copied.error()));
    }
    if (auto phase = report_phase(TransferPhase::Transferring, cancel, record, progress); !phase) {
        co_return fail<ExportedArchive>(std::move(phase.error()));
    }
    // The download keeps its digest's states, so that the verify read checks
    // the host copy segment by segment on several threads; it starts once the
    // download's last request has ended, while the download's digest finishes.
    std::uint64_t size = 0;
    auto verified = co_await stream::download_and_verify_archive(
        endpoint, *archive, request.max_archive_bytes, output, cancel, record, progress,
        [&](std::uint64_t downloaded) -> zezuz::Result<void> {
            // The length is kept first, because the final result takes its size from here. The
            // cancel flag is tested on both sides of the publish: a cancelled run doesn't announce
            // the checking phase, and a cancel that arrives during the publish still stops the
            // verify read. The lambda captures locals of this coroutine by reference, and they
            // live until the co_await ends.
            size = downloaded;
            if (auto checked = check_cancelled(cancel); !checked) return checked;
            record.phase = TransferPhase::CheckingArchive;
            record.publish(TransferPhase::CheckingArchive, size, progress);
            return check_cancelled(cancel);
        });
    if (!verified) {
        co_return fail<ExportedArchive>(std::move(verified.error()));
    }
    // Two failures are kept apart: an error means that the download or the verify read could not
    // be completed, while same == false means that both finished and their digests differ.
    if (!verified->same) {
        co_return fail<ExportedArchive>(data_error("exported/source archive SHA-256 mismatch"));
    }
    // A cancel that arrives during the verify read still wins, even though the digests already
    // match.
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return fail<ExportedArchive>(std::move(checked.error()));
    }
    co_return ExportedArchive{size, std::move(verified->sha256)};
}

}  // namespace

// All three conditions are needed: a result without error, evidence from the save report, and a
// digest that is not empty. A default ExportedArchive has an empty sha256, so that value does not
// count as verified. The receipt copies its data and doesn't depend on the outcome afterwards.
std::optional<VerifiedReceipt> verified_receipt(const ExportOutcome& outcome) {
    if (!outcome.result || !outcome.evidence || outcome.result->sha256.empty()) {
        return std::nullopt;
    }
    return VerifiedReceipt{outcome.result->size, outcome.result->sha256, *outcome.evidence};
}

// The order runs from general to specific: CCSID, library, then objects or members, stopping at
// the first error. A whole-library selection matches neither of the two item branches and ends
// after the library check.
Awaitable<zezuz::Result<void>> validate_selection(NativeEndpoint& endpoint, const ExportPlan& plan,
                                                  const CancelFlag& cancel, OperationRecord& record) {
    const ExportRequest& request = plan.request;
    const auto* members = std::get_if<MemberItems>(&request.selection);
    if (members && endpoint.command) {
        // The checks below read fresh descriptions.
        if (auto forgotten =
                qsys::source_file::check_transfer_channel(*endpoint.command, request.source_library, members->source_file);
            !forgotten) {
            co_return forgotten;
        }
    }
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    // The range test must come before the cast to 16 bits. A value of 65573 would otherwise be cut
    // to 37 and pass as a different, valid CCSID.
    if (endpoint.command_ccsid > 0xFFFF) {
        co_return std::unexpected(data_error("endpoint reported an invalid command CCSID"));
    }
    if (auto codec = zezuz::ccsid::codec_for(static_cast<std::uint16_t>(endpoint.command_ccsid)); !codec) {
        co_return std::unexpected(data_error(codec.error()));
    }
    const std::string library_path = "/QSYS.LIB/" + request.source_library + ".LIB";
    auto attributes = stream::run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::path_attributes(files, library_path); });
    auto library = co_await std::move(attributes);
    // A request that got no answer says nothing about the path: the lost
    // connection is the error, not the selection.
    if (!library && !endpoint.file_transport_usable) {
        co_return std::unexpected(std::move(library.error()));
    }
    // Here the file connection is still usable, so a failed lookup is the host's answer about the
    // path. It gets the same error as a path of another kind.
    if (!library || library->object_kind != 1) {
        co_return std::unexpected(data_error("source path is not an ZID i library"));
    }
    if (const auto* objects = std::get_if<ObjectItems>(&request.selection)) {
        // The loop stops at the first problem. A failed check passes its own error on, and only a
        // definite "does not exist" becomes NotFound.
        for (const auto& item : objects->items) {
            auto exists = co_await restore::check_object_exists(endpoint, request.source_library, item.name,
                                                                std::string(qsys::bare_object_type(item.object_type)), record);
            if (!exists) {
                co_return std::unexpected(std::move(exists.error()));
            }
            if (!*exists) {
                co_return std::unexpected(zezuz::error::from_io_error(
                    base::IoError(base::IoErrorKind::NotFound, "selected source object is missing")));
            }
        }
    }
    if (members) {
        const std::string& file = members->source_file;
        auto describe = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
            return qsys::session::source_physical_file_metadata_checked(session, request.source_library, file);
        });
        auto metadata = co_await std::move(describe);
        // The same split as for the library: with the command transport gone, the transport error
        // is returned. With it still usable, the failure is blamed on the selection, because the
        // file could not be described as a source physical file.
        if (!metadata && !endpoint.command_transport_usable) {
            co_return std::unexpected(std::move(metadata.error()));
        }
        if (!metadata) {
            co_return std::unexpected(invalid_input("selected members require a source physical file"));
        }
        // Each selected member costs one host request, so the cancel flag is read before each of
        // them. The description itself is dropped; only the fact that it could be read matters.
        for (const auto& item : members->items) {
            if (auto checked = check_cancelled(cancel); !checked) {
                co_return checked;
            }
            auto member = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
                return qsys::session::member_description(session, request.source_library, file, item.member);
            });
            if (auto described = co_await std::move(member); !described) {
                co_return std::unexpected(std::move(described.error()));
            }
        }
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return checked;
        }
    }
    co_return zezuz::Result<void>{};
}

// The session identity becomes the plan's operation_id, which run_export later compares with the
// id it is given. The command record of these checks is local and is dropped when the function
// returns.
Awaitable<zezuz::Result<ExportPlan>> export_step(NativeEndpoint& endpoint, std::string session_identity,
                                                 ExportRequest request) {
    // Planning has a cancel flag of its own: a cancel of the run does not cut it.
    const CancelFlag planning = new_cancel_flag();
    ExportPlan plan{std::move(session_identity), std::move(request)};
    OperationRecord record;
    if (auto valid = co_await validate_selection(endpoint, plan, planning, record); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    co_return plan;
}

// Uses the same three conditions as verified_receipt, but flattens the data into the package form:
// the inventory set and the owner map become sequences in the order of their keys, and an owner's
// two-part key becomes two fields of its row.
std::optional<import::ArchiveEvidence> archive_evidence(const ExportOutcome& outcome) {
    if (!outcome.result || !outcome.evidence || outcome.result->sha256.empty()) {
        return std::nullopt;
    }
    import::ArchiveEvidence evidence;
    evidence.source_library = outcome.request.source_library;
    evidence.selection = outcome.request.selection;
    // Only an object selection gets the additional item view; for library and member archives the
    // field keeps its default.
    if (std::holds_alternative<ObjectItems>(evidence.selection)) {
        evidence.legacy_object_view = selection_items_of(evidence.selection);
    }
    evidence.requested_target_release = outcome.request.target_release;
    evidence.inventory.assign(outcome.evidence->inventory.begin(), outcome.evidence->inventory.end());
    for (const auto& [key, owner] : outcome.evidence->owners) {
        evidence.owners.push_back(import::OwnerRow{key.first, key.second, owner});
    }
    evidence.source_name_ccsid = outcome.command_ccsid;
    evidence.archive_length = outcome.result->size;
    evidence.archive_sha256 = outcome.result->sha256;
    return evidence;
}

// Both sessions are moved out and both flags cleared before the first suspension, so other users
// of the endpoint can't start a request on a session that is being closed. export_selection reads
// cleared flags as an unknown remote outcome, so this must not run before it has finished.
Awaitable<std::pair<zezuz::Result<void>, zezuz::Result<void>>> join_session_closes(NativeEndpoint& endpoint) {
    std::optional<qsys::CommandSession> command = std::exchange(endpoint.command, std::nullopt);
    std::optional<ifs::FileServiceSession> files = std::exchange(endpoint.files, std::nullopt);
    endpoint.command_transport_usable = false;
    endpoint.file_transport_usable = false;
    // Both lambdas capture nothing and take their session by value. The coroutine frame thus owns
    // the session for as long as the close takes. A session that was already absent gives the
    // "unusable" error, not success.
    const auto end_job = [](std::optional<qsys::CommandSession> session) -> Awaitable<std::optional<zezuz::Result<void>>> {
        if (!session) co_return zezuz::Result<void>(std::unexpected(native::command_transport_unusable()));
        co_return co_await zezuz::remote_command::channel::end_job(std::move(session->channel));
    };
    const auto close_files =
        [](std::optional<ifs::FileServiceSession> session) -> Awaitable<std::optional<zezuz::Result<void>>> {
        if (!session) co_return zezuz::Result<void>(std::unexpected(stream::file_transport_unusable()));
        auto closed = co_await ifs::close_connection(*session);
        if (!closed) co_return zezuz::Result<void>(std::unexpected(zezuz::error::from_io_error(std::move(closed.error()))));
        co_return zezuz::Result<void>{};
    };
    auto ex = co_await asio::this_coro::executor;
    auto job_end = end_job(std::move(command));
    auto file_close = close_files(std::move(files));
    // wait_for_all lets the second close run to its end when the first one fails; neither cancels
    // the other.
    auto both = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(job_end), asio::deferred),
                                                        asio::co_spawn(ex, std::move(file_close), asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, job_failure, job, files_failure, file] = co_await std::move(both);
    (void)order;
    // A close that threw leaves its optional empty, so the exception has to be tested before the
    // result is dereferenced. If both threw, the job's exception is the one rethrown.
    const auto outcome_of = [](std::exception_ptr& failure, std::optional<zezuz::Result<void>>& result) {
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    };
    auto first = outcome_of(job_failure, job);
    auto second = outcome_of(files_failure, file);
    co_return std::pair<zezuz::Result<void>, zezuz::Result<void>>{std::move(first), std::move(second)};
}

// One limit covers both closes together. If both report an error within it, the job end's is
// returned and the file close's is dropped. limits.clock is dereferenced without a test and must
// be set.
Awaitable<zezuz::Result<void>> close_export_session(NativeEndpoint& endpoint) {
    auto& clock = *endpoint.limits.clock;
    const auto limit = endpoint.limits.close;
    auto closing = base::async::timeout(clock, limit, join_session_closes(endpoint));
    auto closed = co_await std::move(closing);
    if (!closed) {
        co_return std::unexpected(
            zezuz::error::from_io_error(base::IoError(base::IoErrorKind::TimedOut, "export session close timed out")));
    }
    if (!closed->first) co_return std::move(closed->first);
    co_return std::move(closed->second);
}

Awaitable<ExportOutcome> export_selection(NativeEndpoint& endpoint, std::string operation_id, const ExportPlan& plan,
                                          stream::ArchiveOutput& output, const CancelFlag& cancel,
                                          ProgressSender* progress) {
    ExportOutcome outcome;
    outcome.request = plan.request;
    outcome.record.operation_id = operation_id;
    outcome.record.source_library = plan.request.source_library;
    if (endpoint.command) {
        outcome.record.source_job = endpoint.command->channel.job_name();
    }
    // An out-of-range CCSID leaves the field empty here, and validate_selection then turns it into
    // the run's error.
    if (endpoint.command_ccsid <= 0xFFFF) {
        outcome.command_ccsid = static_cast<std::uint16_t>(endpoint.command_ccsid);
    }
    // run_export fills outcome.record and outcome.evidence through the reference while it runs.
    // outcome.result is assigned only after it returns and holds the initial "did not run" error
    // until then.
    outcome.result =
        co_await run_export(endpoint, operation_id, plan, output, cancel, progress, outcome);
    // The flags are read before the clean-up, so the value describes how the export itself ended.
    // A connection lost during cleanup_staging doesn't change it.
    outcome.remote_outcome_unknown = !endpoint.command_transport_usable || !endpoint.file_transport_usable;
    if (outcome.remote_outcome_unknown) {
        // What the source still holds of this export is not known: its host
        // paths stay for the user to look at.
        if (endpoint.staging_directory) {
            record_unknown_outcome(outcome.record, *endpoint.staging_directory);
        }
        for (const auto& path : endpoint.stream_files) {
            record_unknown_outcome(outcome.record, path);
        }
        outcome.record.remote_outcome_unknown = true;
    }
    // The clean-up is published without changing the stored phase or testing
    // the cancel flag.
    outcome.record.publish(TransferPhase::CleaningUp, std::nullopt, progress);
    co_await native::cleanup_staging(endpoint, outcome.record);
    // Taken last, from the commands the record holds by then, and filled for failed exports too.
    outcome.warnings = save_diagnostics(outcome.record.commands);
    co_return outcome;
}

}  // namespace rudiv::transfer::export_
