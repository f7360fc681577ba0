#pragma once
// Member creation at the destination: the saved source file is restored into
// QTEMP under its saved name (RSTOBJ ... RSTLIB(QTEMP) OPTION(*NEW)) and proven
// against the saved snapshot; the destination library is locked or reserved;
// then either a new source file is published whole (renamed out of QTEMP, or
// restored into a library created for this operation) and verified, or the
// selected members are written into the existing source file one by one and
// the whole file is checked for changes nobody asked for. Whatever could not
// be confirmed stays in the operation record; nothing is retried.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <map>
#include <set>
#include <string>

namespace rudiv::transfer::members {

struct MemberCreationInput {
    const CopyRequest& request;
    std::set<LibraryObject> saved_snapshot;   // the save report's file and members
    std::map<ObjectKey, std::string> saved_owners;
    bool publish_by_rename = false;
    // Whether the destination source file existed at preview (absent: unknown).
    std::optional<bool> container_at_preview;
};

base::async::Awaitable<zezuz::Result<void>> create_members(NativeEndpoint& endpoint, const MemberCreationInput& input,
                                                          const CancelFlag& cancel, OperationRecord& record,
                                                          ProgressSender* progress);

// The message of a restore report that differs from the saved snapshot.
std::string staged_members_differ_message(const std::set<LibraryObject>& snapshot,
                                          const std::set<LibraryObject>& restored,
                                          const std::vector<std::string>& native_members);

}  // namespace rudiv::transfer::members
