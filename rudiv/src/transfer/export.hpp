#pragma once
// Export of a selection of one library into a save-file archive on the
// workstation: save into QTEMP on the source host, prove from the save's own
// output file that exactly the selection was saved, copy the save file into a
// private staging directory, stream it into the local output with its SHA-256,
// read the host copy again and compare, and always remove the staging at the
// end.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/import/evidence.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rudiv::transfer::export_ {

// An export request made for the source endpoint's operation.
struct ExportPlan {
    std::string operation_id;
    ExportRequest request;
};

struct ExportedArchive {
    std::uint64_t size = 0;
    std::string sha256;
};

// The portable evidence of what was saved: the inventory and the owners.
struct SaveEvidence {
    std::set<LibraryObject> inventory;
    std::map<ObjectKey, std::string> owners;
};

struct ExportOutcome {
    ExportRequest request;  // the plan's
    zezuz::Result<ExportedArchive> result = std::unexpected(data_error("export did not run"));
    OperationRecord record;
    std::optional<SaveEvidence> evidence;
    std::optional<std::uint16_t> command_ccsid;
    std::vector<std::string> warnings;  // host messages of the save command
    // A request on the source ended with its outcome unknown.
    bool remote_outcome_unknown = false;
};

// What a finished export proves: the archive's verified length and SHA-256
// and the evidence of what was saved into it.
struct VerifiedReceipt {
    std::uint64_t size = 0;
    std::string sha256;
    SaveEvidence evidence;
};

// The receipt of an export whose archive was verified and whose evidence
// came back; none otherwise.
std::optional<VerifiedReceipt> verified_receipt(const ExportOutcome& outcome);

// Checks the plan against the host before anything is created: the command
// CCSID, the library, every selected object, and the source file of a member
// selection.
base::async::Awaitable<zezuz::Result<void>> validate_selection(NativeEndpoint& endpoint, const ExportPlan& plan,
                                                              const CancelFlag& cancel, OperationRecord& record);

// Plans an export on the source session: the preflight checks of
// validate_selection with a cancel flag of its own (planning is not
// interrupted), then the plan bound to the session's identity.
base::async::Awaitable<zezuz::Result<ExportPlan>> export_step(NativeEndpoint& endpoint, std::string session_identity,
                                                              ExportRequest request);

// The evidence of a finished export for the package writer: present only when
// the export completed with a verified archive.
std::optional<import::ArchiveEvidence> archive_evidence(const ExportOutcome& outcome);

// The end of the source job and the close of its file connection, started
// together and both driven to their end; the job end's outcome first. The
// endpoint's sessions are released.
base::async::Awaitable<std::pair<zezuz::Result<void>, zezuz::Result<void>>> join_session_closes(
    NativeEndpoint& endpoint);
// join_session_closes within the close limit (5 s): the job end's error, else
// the file close's, else success; "export session close timed out" when the
// limit passes first.
base::async::Awaitable<zezuz::Result<void>> close_export_session(NativeEndpoint& endpoint);

// The endpoint carries its operation id as `operation_id`; it is taken over for
// the export and closed at its end.
base::async::Awaitable<ExportOutcome> export_selection(NativeEndpoint& endpoint, std::string operation_id,
                                                      const ExportPlan& plan, stream::ArchiveOutput& output,
                                                      const CancelFlag& cancel, ProgressSender* progress);

}  // namespace rudiv::transfer::export_

namespace rudiv::transfer::restore {

// CHKOBJ of one object; CPF9801 means it does not exist.
base::async::Awaitable<zezuz::Result<bool>> check_object_exists(NativeEndpoint& endpoint, const std::string& library,
                                                               const std::string& object,
                                                               const std::string& object_type,
                                                               OperationRecord& record);

}  // namespace rudiv::transfer::restore
