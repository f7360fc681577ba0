#pragma once
// A native copy between two hosts: the selection saved on the source, proven
// from the save's own output file, copied into the source's staging
// directory, streamed host to host with its SHA-256, read back on both sides,
// turned into the destination's QTEMP save file and restored (members through
// member creation). Both endpoints' staging is removed whatever happened.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/startup/services.hpp"
#include "rudiv/src/transfer/import/destination.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <string>
#include <utility>

namespace rudiv::transfer::stream {

// Copies the source's staged archive to the destination's staging directory,
// chunk by chunk, and proves both copies by reading them back. Returns the
// digest.
base::async::Awaitable<zezuz::Result<std::string>> transfer_archive(NativeEndpoint& source,
                                                                   NativeEndpoint& destination,
                                                                   const std::string& source_path,
                                                                   const std::string& destination_path,
                                                                   std::uint64_t byte_budget, const CancelFlag& cancel,
                                                                   OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer::stream

namespace rudiv::transfer::native {

// The preconditions of a copy before anything is saved: both endpoints'
// command CCSIDs convertible, the source library a library, every selected
// object (or the source file and every selected member) on the source; then
// the destination decisions. Not interrupted by a cancel request.
base::async::Awaitable<zezuz::Result<import::MemberDestination>> preflight_copy_source(NativeEndpoint& source,
                                                                                      NativeEndpoint& destination,
                                                                                      const CopyRequest& request,
                                                                                      OperationRecord& record);

// The preflight and (unless the request overwrites) no selected item already
// at the destination.
base::async::Awaitable<zezuz::Result<void>> check_native_selection(NativeEndpoint& source, NativeEndpoint& destination,
                                                                  const CopyRequest& request, OperationRecord& record);

// The copy itself (without the clean-up).
base::async::Awaitable<zezuz::Result<void>> run_native_copy(NativeEndpoint& source, NativeEndpoint& destination,
                                                           const CopyRequest& request, const CancelFlag& cancel,
                                                           OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer::native

namespace rudiv::transfer {

// The two endpoints of one copy session and the identity of that session.
struct EndpointPair {
    NativeEndpoint source;
    NativeEndpoint destination;
    std::string session_identity;
};

// A previewed copy: the request with the preview facts recorded, bound to the
// sessions it was previewed on.
struct CopyPlan {
    std::string session_identity;
    CopyRequest request;
};

// The two endpoints' service start-ups driven at once; neither failure stops
// the other. Source first.
using ServicesStart = base::async::Awaitable<zezuz::Result<startup::ServiceSessions>>;
base::async::Awaitable<std::pair<zezuz::Result<startup::ServiceSessions>, zezuz::Result<startup::ServiceSessions>>>
join_endpoint_sessions(ServicesStart source, ServicesStart destination);

// The selection check of a native copy on the pair (both CCSIDs, the
// selection on the source, no existing destination unless overwriting).
base::async::Awaitable<zezuz::Result<void>> copy_step_b(EndpointPair& pair, const CopyRequest& request,
                                                       OperationRecord& record);

// Ends both endpoints' jobs and closes their file connections, the four at
// once within the close limit (5 s): "library-copy session close timed out"
// when it passes, else the first failure in the order source job, source
// file, destination job, destination file. The pair's sessions are released.
base::async::Awaitable<zezuz::Result<void>> close_copy_sessions(EndpointPair& pair);

// The sessions of the one endpoint that started of a half-open pair: its job
// ended and its file connection closed at once; outcomes dropped (the caller
// bounds it).
base::async::Awaitable<void> copy_step_a(startup::ServiceSessions sessions);

// Checks the selection on both hosts, keeps the staging names clear of the
// saved source file's name, refuses existing destinations unless the request
// overwrites, and records the destination library and source file as seen.
base::async::Awaitable<zezuz::Result<CopyPlan>> check_copy_destinations(CopyRequest request, EndpointPair& pair,
                                                                       OperationRecord& record);

struct CopyOutcome {
    OperationRecord record;
    zezuz::Result<void> result;
};

// Runs a plan on the pair it was made for (refused on any other): the
// operation's record made for the pair, the copy, and the staging of both
// hosts removed whatever happened. A failure whose outcome on a host is open
// (a Connection or Protocol error, or a command transport left unusable)
// raises remote_outcome_unknown.
base::async::Awaitable<CopyOutcome> run_copy_plan(EndpointPair& pair, const CopyPlan& plan, const CancelFlag& cancel,
                                                  ProgressSender* progress);

// The copy and then the clean-up of the source and the destination, whatever
// the copy's outcome.
base::async::Awaitable<zezuz::Result<void>> execute_native_copy(NativeEndpoint& source, NativeEndpoint& destination,
                                                               const CopyRequest& request, const CancelFlag& cancel,
                                                               OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer
