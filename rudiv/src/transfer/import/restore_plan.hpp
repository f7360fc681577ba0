#pragma once
// The execution of an import's restore plan and the release of its staging.
// Nothing on the destination changes unless everything the preview saw is
// still true: the plan belongs to the session's current generation, the
// staged save file has the same digest and the same listing, and the
// destination library and source file lead to the same decisions. The
// staging is removed afterwards whatever happened, and the operation's record
// comes back as the cleanup receipt beside the outcome.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/import/destination.hpp"
#include "rudiv/src/transfer/import/evidence.hpp"
#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace rudiv::transfer::import {

// A save file staged on the destination and inspected there: the evidence
// (names in the destination's CCSID; its digest is the staged file's) and the
// host's listing of it.
struct PinnedArchive {
    ArchiveEvidence evidence;
    inspection::InspectedSave listing;
};

// One import's hold on the destination host: the endpoint with its staging,
// the operation's record, the archive pinned at inspection and the plans'
// generation. Plans name the session and generation they were made for.
struct DestinationSession {
    std::string session_id;
    std::uint64_t generation = 0;
    bool finished = false;  // the staging was removed; no plan runs any more
    std::optional<PinnedArchive> pinned;
    NativeEndpoint endpoint;
    OperationRecord record;
    CancelFlag cancel = new_cancel_flag();
    ProgressSender* progress = nullptr;
};

// What a preview decided, to be executed as it stands or not at all.
struct RestorePlan {
    std::string session_id;
    std::uint64_t generation = 0;
    CopyRequest request;  // with the destination library recorded at preview
    MemberDestination destination;
};

// The operation's record as the import's report, taken out of the record
// (its lists and created names are left empty; an import has no source job).
TransferReport take_transfer_report(OperationRecord& state);

struct RestoreOutcome {
    zezuz::Result<void> result;
    TransferReport receipt;
};

// Checks the plan against the session and the host, restores it by kind,
// then removes the staging; one execution per session.
base::async::Awaitable<RestoreOutcome> execute_restore_plan(DestinationSession& session, const RestorePlan& plan);

// The session's report, taken out of its record.
TransferReport session_report(DestinationSession& session);

// Releases a session that no execution finished: removes its staging
// (once; an unusable transport first marks the outcome unknown) and returns
// its report; it never fails.
base::async::Awaitable<TransferReport> finish_staging(DestinationSession& session);

}  // namespace rudiv::transfer::import
