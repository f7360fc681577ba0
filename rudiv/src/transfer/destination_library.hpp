#pragma once
// The destination library of a transfer: its description read through the
// command gate, the checks that it is still what the preview saw, and the
// reservation before a restore (created when missing and allowed, locked for
// the endpoint's job, read again under the lock and proven unchanged or
// exactly as created and empty).

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <optional>
#include <string>

namespace rudiv::transfer::restore {

// CHKOBJ, then the object's description when it exists. `object_type` has no '*'.
base::async::Awaitable<zezuz::Result<std::optional<ObjectSnapshot>>> object_exists(NativeEndpoint& endpoint,
                                                                                  const std::string& library,
                                                                                  const std::string& object,
                                                                                  const std::string& object_type,
                                                                                  OperationRecord& record);

}  // namespace rudiv::transfer::restore

namespace rudiv::transfer::destination_library {

// The creation command of a valid, non-Q library name.
zezuz::Result<std::string> parse_destination_library(std::string_view library);

// Both absent, or both present with the same identity, attributes, owner,
// creation date, text and ASP.
zezuz::Result<void> check_existence_unchanged(const std::optional<ObjectSnapshot>& earlier,
                                              const std::optional<ObjectSnapshot>& current);
// The current description against what the request recorded at preview.
zezuz::Result<void> check_unchanged_since_preview(const CopyRequest& request,
                                                  const std::optional<ObjectSnapshot>& current);
// Stores the library's existence and description at preview in the request.
void record_preview_snapshot(CopyRequest& request, const std::optional<ObjectSnapshot>& current);

// Whether a missing destination library may be created: the request's policy
// when given, otherwise only for a whole-library selection.
bool creation_allowed(const CopyRequest& request);

// Whether the destination library is reused or created.
struct LibraryDecision {
    std::string path;  // "/QSYS.LIB/<library>.LIB"
    bool exists = false;
    bool create = false;  // exactly when it does not exist
    bool creation_allowed = false;
    std::optional<ObjectSnapshot> description;
    friend bool operator==(const LibraryDecision&, const LibraryDecision&) = default;
};
base::async::Awaitable<zezuz::Result<LibraryDecision>> prepare_member_destination_library(const CopyRequest& request,
                                                                                         NativeEndpoint& endpoint,
                                                                                         OperationRecord& record);

// After a selected restore: the library described again must be the one
// recorded before it (absent: it did not exist).
base::async::Awaitable<zezuz::Result<void>> prepare_destination_library(NativeEndpoint& endpoint,
                                                                       const CopyRequest& request,
                                                                       const std::optional<ObjectSnapshot>& recorded,
                                                                       OperationRecord& record);

// A selected restore's library once it exists (`state` as read before; a
// library created by this operation has no description there): locked for
// the endpoint's job (others may still read; a lock held elsewhere fails at
// once), described again under the lock and proven either unchanged since
// the preview or exactly as the creation command makes it (owner `creator`,
// the owner of the job's archive file) and empty. Returns that description.
base::async::Awaitable<zezuz::Result<ObjectSnapshot>> reserve_selected_library(
    NativeEndpoint& endpoint, const CopyRequest& request, const LibraryDecision& state, const std::string& creator,
    const CancelFlag& cancel, OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer::destination_library

namespace rudiv::transfer::native {

// The library of a selected restore prepared: created when the plan says so
// (and proven new and empty), or locked and proven unchanged. Returns its
// description read under the lock.
base::async::Awaitable<zezuz::Result<ObjectSnapshot>> prepare_selected_library(NativeEndpoint& endpoint,
                                                                              const CopyRequest& request,
                                                                              const CancelFlag& cancel,
                                                                              OperationRecord& record,
                                                                              ProgressSender* progress);

}  // namespace rudiv::transfer::native
