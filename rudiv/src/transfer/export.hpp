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
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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
    zezuz::Result<ExportedArchive> result = std::unexpected(data_error("export did not run"));
    OperationRecord record;
    std::optional<SaveEvidence> evidence;
    std::optional<std::uint16_t> command_ccsid;
    std::vector<std::string> warnings;  // host messages of the save command
    // A request on the source ended with its outcome unknown.
    bool remote_outcome_unknown = false;
};

// Checks the plan against the host before anything is created: the command
// CCSID, the library, every selected object, and the source file of a member
// selection.
base::async::Awaitable<zezuz::Result<void>> validate_selection(NativeEndpoint& endpoint, const ExportPlan& plan,
                                                              const CancelFlag& cancel, OperationRecord& record);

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
