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

struct LibraryState {
    std::string path;  // "/QSYS.LIB/<library>.LIB"
    bool exists = false;
    bool creation_allowed = false;
    std::optional<ObjectSnapshot> description;
};
base::async::Awaitable<zezuz::Result<LibraryState>> prepare_member_destination_library(const CopyRequest& request,
                                                                                      NativeEndpoint& endpoint,
                                                                                      OperationRecord& record);

// The library reserved for the restore: its description read under the lock.
base::async::Awaitable<zezuz::Result<ObjectSnapshot>> reserve_selected_library(NativeEndpoint& endpoint,
                                                                              const CopyRequest& request,
                                                                              const CancelFlag& cancel,
                                                                              OperationRecord& record,
                                                                              ProgressSender* progress);

}  // namespace rudiv::transfer::destination_library
